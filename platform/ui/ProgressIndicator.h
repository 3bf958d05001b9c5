#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace korvel::platform {

// A small indeterminate spinner. Its timer runs only while the spinner is visible.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(int size = 14, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {size_, size_}; }
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int size_;
    int step_ = 0;
    QColor color_;
    QTimer* timer_;
};

} // namespace korvel::platform
