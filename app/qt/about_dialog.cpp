#include "app/qt/about_dialog.h"

#include "app/qt/dialog_units.h"
#include "app/qt/program_icon.h"

#include <QLabel>
#include <QPushButton>

namespace qv {

namespace {

constexpr DialogRect kDialogSize{0, 0, 170, 62};
constexpr DialogRect kIconRect{14, 14, 21, 20};
constexpr DialogRect kTextRect{42, 14, 114, 8};
constexpr DialogRect kOkRect{113, 41, 50, 14};

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("关于 quorvel_batch_download_tool"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const DialogUnits units(font());

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(programIcon().pixmap(32, 32));
    icon->setGeometry(units.toPixels(kIconRect).topLeft().x(), units.toPixels(kIconRect).topLeft().y(), 32, 32);

    auto* text = new QLabel(QStringLiteral("quorvel_batch_download_tool，1.0 版"), this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setGeometry(units.toPixels(kTextRect).adjusted(0, 0, 60, 4));

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("ctl1"));
    ok->setGeometry(units.toPixels(kOkRect));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    const QRect size = units.toPixels(kDialogSize);
    setFixedSize(std::max(size.width(), text->geometry().right() + 10), size.height());
}

}  // namespace qv
