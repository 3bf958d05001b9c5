#pragma once

#include <QWidget>

namespace korvel {

// The flat page colour behind pages and sheets; decorative, so hidden from accessibility.
class PremiumPageBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit PremiumPageBackdrop(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Gives any view the page backdrop behind its content (the window's shell uses it).
QWidget* premiumPageBackground(QWidget* view);

} // namespace korvel
