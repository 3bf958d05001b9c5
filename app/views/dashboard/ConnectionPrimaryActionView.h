#pragma once

#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/types/Date.h"

#include <QAbstractButton>
#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <future>
#include <optional>
#include <string>

class QLabel;
class QPainter;
class QVariantAnimation;

namespace korvel {

namespace platform {
class FrameTicker;
class MotionGate;
} // namespace platform

// The geometry and clocks of the radar band and the activity arc, as plain functions of time.
namespace ConnectionRadar {

inline constexpr double ringPeriod = 3.2; // a new ring every 3.2 s
inline constexpr double arcPeriod = 1.8;  // one turn of the activity arc
inline constexpr double defaultRestingPhase = 0.32;

struct Ring {
    double radius = 0;
    double intensity = 0;
};

// min(horizonHeight × 1.48, width × 0.65)
double reach(double horizonHeight, double width);
// Ring i (0...3) at phase p (0...1): radius 42 + R × t and intensity sin(πt) × max(1 − r / (1.18 R), 0), t = (p + i)
// / 4.
Ring ring(int index, double phase, double reach);
// (max(now − origin, 0) modulo 3.2) / 3.2
double phase(Date now, Date origin);
// The sweep runs while a change is under way, motion is allowed and low-power mode is off.
bool sweepRuns(bool isTransitioning, bool allowsMotion, bool lowPowerMode);
// The arc's rotation in degrees at a moment: one clockwise turn every 1.8 s, from twelve o'clock; −90 when still.
double arcRotation(Date now, bool allowsMotion);
// The arc's tick interval while it turns: 1/60 s, or 1/15 s in low-power mode.
double arcInterval(bool lowPowerMode);

// The phase kept across stops and starts, so the rings continue where they stood.
struct PhaseClock {
    Date phaseOrigin;
    double restingPhase = defaultRestingPhase;

    void sweepStarted(Date now);
    void sweepStopped(Date now);
    double phaseAt(Date now, bool running) const { return running ? phase(now, phaseOrigin) : restingPhase; }
};

} // namespace ConnectionRadar

// The button face by its flags. The title under the button shows in every state: a label that goes blank while
// a change runs reads as a stalled window.
struct ConnectionPrimaryActionFace {
    std::string symbol;
    bool showsActivityArc = false;
    bool acceptsPresses = true;
    bool operator==(const ConnectionPrimaryActionFace&) const = default;

    static ConnectionPrimaryActionFace make(const std::string& systemImage, bool isEnabled, bool usesCompactLayout,
                                            bool isTransitioning);
};

struct ConnectionPrimaryActionInputs {
    std::string title;
    std::string systemImage;
    bool isEnabled = true;
    bool usesCompactLayout = false;
    bool isProtected = false;
    bool isTransitioning = false;
    std::string accessibilityHint;
};

// The band behind the button: a glow and four rings that spread while a change is under way. Decorative.
class ConnectionRadarHorizon : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionRadarHorizon(QWidget* parent = nullptr);

    // Protected amount 0 (unprotected look) ... 1 (protected look); the two looks cross-fade.
    void setLook(double protectedAmount);
    void setMotion(bool isTransitioning, bool allowsMotion, bool lowPowerMode);
    bool isSweeping() const { return sweeping_; }
    double horizonHeight() const { return 148; }
    const ConnectionRadar::PhaseClock& clock() const { return clock_; }

    // One frame into the painter (the benchmark paints frames without a window).
    void paintFrame(QPainter& painter, QSizeF size, double phase) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double protectedAmount_ = 0;
    bool sweeping_ = false;
    ConnectionRadar::PhaseClock clock_;
    void drawBand(QSizeF size, double phase, qreal ratio, bool glowLayer) const;
    void prepareBand();

    // A band at rest drawn on a worker thread once the size is known, for the next paint to take.
    struct PreparedBand {
        QSize pixels;
        qreal ratio;
        double look;
        double phase;
        std::shared_future<QImage> image;
    };
    mutable std::optional<PreparedBand> prepared_;

    // The last band drawn and what it was drawn from: at rest it is blitted again as it stands.
    mutable QImage band_;
    mutable double bandLook_ = -1;
    mutable double bandPhase_ = -1;
    // The glows at the last size and look drawn, kept apart once the rings move over them.
    mutable QImage glow_;
    mutable double glowLook_ = -1;
    platform::FrameTicker* ticker_;
};

// The round connect and disconnect button.
class ConnectionPrimaryButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ConnectionPrimaryButton(QWidget* parent = nullptr);

    void setFace(ConnectionPrimaryActionFace face, double protectedAmount, bool increasedContrast);
    void setArcMotion(bool allowsMotion, bool lowPowerMode);
    bool isArcTurning() const;
    const ConnectionPrimaryActionFace& face() const { return face_; }
    // The thicker, darker rim drawn while the desktop asks for increased contrast.
    bool increasedContrast() const { return increasedContrast_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    ConnectionPrimaryActionFace face_;
    double protectedAmount_ = 0;
    bool increasedContrast_ = false;
    bool arcMoves_ = false;
    PressFeedback* press_;
    platform::FrameTicker* arcTicker_;
};

// The connect and disconnect control on its radar stage, with the title under it. Motion runs only while the view
// is visible, its window is shown and reduce motion is off.
class ConnectionPrimaryActionView : public QWidget {
    Q_OBJECT
public:
    ConnectionPrimaryActionView(ConnectionPrimaryActionInputs inputs, std::function<void()> action,
                                QWidget* parent = nullptr);
    ~ConnectionPrimaryActionView() override;

    void setInputs(ConnectionPrimaryActionInputs inputs);
    const ConnectionPrimaryActionInputs& inputs() const { return inputs_; }
    bool allowsMotion() const;

    ConnectionPrimaryButton* button() const { return button_; }
    ConnectionRadarHorizon* radar() const { return radar_; }
    QLabel* titleLabel() const { return title_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply(bool animateProtection);
    void placeChildren();

    ConnectionPrimaryActionInputs inputs_;
    std::function<void()> action_;
    platform::MotionGate* gate_;
    ConnectionRadarHorizon* radar_;
    ConnectionPrimaryButton* button_;
    QLabel* title_;
    QWidget* stage_;
    double protectedAmount_ = 0;
    QVariantAnimation* protection_ = nullptr;
};

} // namespace korvel
