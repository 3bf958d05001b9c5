#pragma once

#include "platform/ui/Color.h"

#include <QAbstractButton>
#include <QFont>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QLabel;
class QPainter;
class QVariantAnimation;

namespace korvel {

class CountryFlagView;
class PressFeedback;

// The press feedback of the connection screen's controls: dimmed to 0.88 while pressed, and shrunk to 0.97 with a
// 0.14 s ease-out unless reduce motion is on (then only dimmed, at once).
struct ConnectionControlButtonStyle {
    struct Appearance {
        double opacity = 1;
        double scale = 1;
        // Ease-out seconds; none: changes at once.
        double animationDuration = 0;
        bool operator==(const Appearance&) const = default;
    };
    static Appearance appearance(bool isPressed, bool reduceMotion);
};

// A symbol before a text that wraps; the row is one accessibility element.
class ConnectionSymbolLabel : public QWidget {
    Q_OBJECT
public:
    ConnectionSymbolLabel(std::string systemImage, std::string text, QFont font, platform::Color color,
                          Qt::Alignment alignment = Qt::AlignLeft, QWidget* parent = nullptr);

    void setContent(const std::string& systemImage, const std::string& text, const platform::Color& color);
    // A live status: a new text, or the row shown again, is announced to assistive technologies.
    void setLiveStatus(bool live);
    void setVisible(bool visible) override;
    QLabel* textLabel() const { return text_; }
    QLabel* symbolLabel() const { return symbol_; }
    const std::string& systemImage() const { return systemImage_; }

private:
    QLabel* symbol_;
    QLabel* text_;
    std::string systemImage_;
    QFont font_;
    // What is shown, so that setting the same again lays nothing out anew.
    std::string shownText_;
    std::optional<platform::Color> shownColor_;
    qreal shownRatio_ = 0;
    bool live_ = false;
};

// The card above the world map: the flag, the route label above the location, and a chevron; opens the location
// picker when pressed. Drawn in one piece so the press feedback dims and scales all of it.
class ConnectionLocationButton : public QAbstractButton {
    Q_OBJECT
public:
    ConnectionLocationButton(std::string routeLabel, std::string location, std::string countryCode,
                             std::function<void()> action, QWidget* parent = nullptr);

    void setContent(const std::string& routeLabel, const std::string& location, const std::string& countryCode);
    const std::string& routeLabel() const { return routeLabel_; }
    const std::string& location() const { return location_; }
    const std::string& countryCode() const { return countryCode_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Layout {
        QRectF flag;
        QRectF route;
        QRectF location;
        QRectF chevron;
        double height = 0;
    };
    Layout layoutFor(double width) const;
    void applyAccessibleName();

    std::string routeLabel_;
    std::string location_;
    std::string countryCode_;
    PressFeedback* press_;
};

// Runs a button's press feedback: the pressed amount eases between 0 and 1 as the style says.
class PressFeedback : public QObject {
    Q_OBJECT
public:
    explicit PressFeedback(QAbstractButton* button);
    ConnectionControlButtonStyle::Appearance appearance() const;
    // Applies the opacity and the scale about the rectangle's centre.
    void apply(QPainter& painter, const QRectF& rect) const;

private:
    QAbstractButton* button_;
    double amount_ = 0;
    QVariantAnimation* animation_ = nullptr;
};

} // namespace korvel
