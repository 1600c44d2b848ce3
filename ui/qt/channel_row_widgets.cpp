#include "ui/qt/channel_row_widgets.h"

#include "ui/qt/port_combo_box.h"
#include "ui/qt/row_progress_bar.h"

#include <QLabel>

namespace qv {

namespace {

// Horizontal extent of each control within the band, from the origin.
struct Span {
    int left;
    int right;
};
constexpr Span kLabelSpan{0, 70};
constexpr Span kPortBoxSpan{70, 170};
constexpr Span kProgressSpan{170, 520};
constexpr Span kStatusSpan{525, 925};
// While a last result is shown: the status keeps room for "Downloading",
// the last result takes the rest.
constexpr Span kNarrowStatusSpan{525, 630};
constexpr Span kLastResultSpan{635, 925};

constexpr int kControlHeightPx = 22;

QRect bandRect(QPoint origin, int row, Span span) {
    const int top = origin.y() + kRowHeightPx * row + (kRowHeightPx - kControlHeightPx) / 2;
    return {origin.x() + span.left, top, span.right - span.left, kControlHeightPx};
}

}  // namespace

QString controlObjectName(int controlId) { return QStringLiteral("ctl%1").arg(controlId); }

ChannelRowWidgets createChannelRowWidgets(QWidget* parent, int row, QPoint origin) {
    ChannelRowWidgets widgets;

    widgets.label = new QLabel(parent);
    widgets.label->setObjectName(controlObjectName(kRowLabelIdBase + row));
    widgets.label->setGeometry(bandRect(origin, row, kLabelSpan));

    widgets.portBox = new PortComboBox(parent);
    widgets.portBox->setObjectName(controlObjectName(kPortBoxIdBase + row));
    widgets.portBox->setGeometry(bandRect(origin, row, kPortBoxSpan));

    widgets.progressBar = new RowProgressBar(parent);
    widgets.progressBar->setObjectName(controlObjectName(kProgressBarIdBase + row));
    widgets.progressBar->setGeometry(bandRect(origin, row, kProgressSpan));

    widgets.statusText = new QLabel(parent);
    widgets.statusText->setObjectName(controlObjectName(kStatusTextIdBase + row));
    widgets.statusText->setGeometry(bandRect(origin, row, kStatusSpan));
    // Failure texts can be long: cut at the right edge rather than widen the row.
    widgets.statusText->setTextFormat(Qt::PlainText);

    widgets.lastResult = new QLabel(parent);
    widgets.lastResult->setObjectName(QStringLiteral("lastResult%1").arg(row));
    widgets.lastResult->setGeometry(bandRect(origin, row, kLastResultSpan));
    widgets.lastResult->setTextFormat(Qt::PlainText);
    QPalette failure = widgets.lastResult->palette();
    failure.setColor(QPalette::WindowText, QColor(255, 0, 0));
    widgets.lastResult->setPalette(failure);
    widgets.lastResult->hide();

    for (QWidget* w : {static_cast<QWidget*>(widgets.label), static_cast<QWidget*>(widgets.portBox),
                       static_cast<QWidget*>(widgets.progressBar), static_cast<QWidget*>(widgets.statusText)}) {
        w->show();
    }
    return widgets;
}

void showRowLastResult(const ChannelRowWidgets& widgets, const QString& text) {
    const int top = widgets.statusText->y();
    const int height = widgets.statusText->height();
    const int left = widgets.statusText->x() - kStatusSpan.left;  // the rows' origin
    const Span status = text.isEmpty() ? kStatusSpan : kNarrowStatusSpan;
    widgets.statusText->setGeometry(left + status.left, top, status.right - status.left, height);
    // Cut where the row ends, visibly, with the whole text in the tooltip.
    widgets.lastResult->setText(
        widgets.lastResult->fontMetrics().elidedText(text, Qt::ElideRight, widgets.lastResult->width()));
    widgets.lastResult->setToolTip(text);
    widgets.lastResult->setVisible(!text.isEmpty());
}

}  // namespace qv
