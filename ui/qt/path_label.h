#pragma once
// The image path display: a sunken field that shortens a long path with an
// ellipsis in the middle, so both the start and the file name stay visible.
// The whole path is its tooltip.
#include <QLabel>

namespace qv {

class PathLabel : public QLabel {
    Q_OBJECT
public:
    explicit PathLabel(QWidget* parent = nullptr);
    void setPath(const QString& path);
    QString path() const { return path_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showElided();
    QString path_;
};

}  // namespace qv
