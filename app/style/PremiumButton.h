#pragma once

#include "app/style/PremiumButtonStyles.h"

#include <QAbstractButton>
#include <QPointer>

#include <optional>
#include <string>

class QPainter;
class QTimer;
class QVariantAnimation;

namespace korvel {
namespace platform {
class MotionGate;
}

// A button drawn in one of the three shared styles. The enabled state includes the parent's (a button in a
// disabled container looks disabled); the pressed look follows the pointer.
class PremiumButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Role { none, cancel, destructive };

    PremiumButton(PremiumButtonKind kind, const QString& title, QWidget* parent = nullptr);

    PremiumButtonKind kind() const { return kind_; }
    Role role() const { return role_; }
    void setRole(Role role) { role_ = role; }
    // A symbol shown before the title, in the label colour.
    void setSymbol(std::optional<std::string> name);
    // A small spinner before the title.
    void setShowsProgress(bool shows);
    bool showsProgress() const { return showsProgress_; }
    // The spinner's colour and its gap to the title; by default the label colour and the symbol's gap.
    void setProgressLook(platform::Color tint, int spacing);
    // Where the spinner (while shown) and the title are drawn, in widget coordinates, before the pressed look's
    // scale.
    struct LabelGeometry {
        std::optional<QRectF> progress;
        QRectF title;
    };
    LabelGeometry labelGeometry() const;
    // Replaces the desktop's reduce-motion setting for this button.
    void setReduceMotionOverride(std::optional<bool> on);
    bool reduceMotion() const;
    // Width limits for a filled button that should not stretch without bound.
    void setWidthRange(int minimum, int maximum);

    // The look the button has now (no animation in progress).
    PremiumButtonAppearance currentAppearance() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class ShadowEffect;

    // How far the shown state has moved towards the pressed look (0 released ... 1 pressed).
    double pressedAmount() const;
    // The capsule's outline in widget coordinates: the whole frame, the stroke kept inside it.
    QRectF capsuleRect() const;
    // Scales the painter around the centre of the frame for the pressed look.
    void applyPressScale(QPainter& painter, double amount) const;
    void paintShadow(QPainter& painter) const;
    void pressedChanged();
    void updateSpinnerTimer();
    QSize labelSize() const;

    PremiumButtonKind kind_;
    Role role_ = Role::none;
    std::optional<std::string> symbol_;
    bool showsProgress_ = false;
    std::optional<platform::Color> progressTint_;
    int progressSpacing_;
    std::optional<bool> reduceMotionOverride_;
    double pressFraction_ = 0; // 0 released ... 1 pressed
    QVariantAnimation* animation_ = nullptr;
    QTimer* spinnerTimer_ = nullptr;
    platform::MotionGate* gate_ = nullptr;
    int spinnerStep_ = 0;
};

} // namespace korvel
