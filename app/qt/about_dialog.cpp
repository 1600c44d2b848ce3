/*
 * Builds the About box from rectangles in dialog units of its own font: the program icon, the
 * about text, a selectable line naming the station directory, and a default OK button that accepts
 * the dialog. The width grows to fit both texts, while the height stays fixed.
 */
#include "app/qt/about_dialog.h"

#include "app/qt/dialog_units.h"
#include "app/qt/program_icon.h"
#include "text/window_text.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace qv {

namespace {

// Positions and sizes in dialog units, which DialogUnits turns into pixels for the dialog's
// current font.
constexpr DialogRect kDialogSize{0, 0, 170, 62};
constexpr DialogRect kIconRect{14, 14, 21, 20};
constexpr DialogRect kTextRect{42, 14, 114, 8};
constexpr DialogRect kStationRect{42, 26, 114, 8};
constexpr DialogRect kOkRect{113, 41, 50, 14};

}  // namespace

AboutDialog::AboutDialog(QWidget* parent, const std::string& stationDirectory) : QDialog(parent) {
    setWindowTitle(QString::fromStdString(windowText(WindowText::AboutCaption)));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const DialogUnits units(font());

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(programIcon().pixmap(32, 32));
    // Only the icon rectangle's top-left corner is converted, because the pixmap is always drawn
    // at 32 by 32 pixels whatever the font.
    icon->setGeometry(units.toPixels(kIconRect).topLeft().x(), units.toPixels(kIconRect).topLeft().y(), 32, 32);

    auto* text = new QLabel(QString::fromStdString(windowText(WindowText::AboutText)), this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setGeometry(units.toPixels(kTextRect).adjusted(0, 0, 60, 4));

    // Where settings, logs and ports/ are, so the operator can find them; the
    // path can be selected and copied.
    auto* station = new QLabel(
        QString::fromStdString(windowText(WindowText::StationDirectory)) + QString::fromStdString(stationDirectory),
        this);
    station->setObjectName(QStringLiteral("aboutStation"));
    station->setTextInteractionFlags(Qt::TextSelectableByMouse);
    station->move(units.toPixels(kStationRect).topLeft());
    // adjustSize makes the station line as wide as its full text, which can be longer than its
    // rectangle.
    station->adjustSize();

    auto* ok = new QPushButton(QString::fromStdString(windowText(WindowText::AboutOk)), this);
    ok->setObjectName(QStringLiteral("ctl1"));
    ok->setGeometry(units.toPixels(kOkRect));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    const QRect size = units.toPixels(kDialogSize);
    // The width is the largest of the dialog-unit width and each text's right edge plus 10. For
    // example, a station line ending at pixel 400 gives a box 410 pixels wide when that is the
    // largest.
    setFixedSize(std::max({size.width(), text->geometry().right() + 10, station->geometry().right() + 10}),
                 size.height());
}

}  // namespace qv
