/*
 * Lays out and paints the small widgets that settings pages are built from: a rounded card, a
 * drawn switch and three kinds of titled row. A card keeps a nested layout for its content, so
 * widgets added later land below the optional title. The toggle row joins a switch to a binding: a
 * click goes out through the setter, while setOn() moves the knob silently, so a value that came
 * from the state is not sent back to it.
 */
#include "app/views/settings/SettingsRows.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

} // namespace

SettingsCard::SettingsCard(const std::optional<std::string>& title, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);
    if (title) {
        auto* heading =
            premiumLabel(*title, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, this);
        platform::setAccessibilityHeader(heading);
        layout->addWidget(heading);
    }
    // The inner layout gets its owner from addLayout() below; the card then becomes the parent of
    // whatever addContent() puts in it.
    content_ = new QVBoxLayout;
    content_->setSpacing(12);
    layout->addLayout(content_);
}

void SettingsCard::addContent(QWidget* widget)
{
    content_->addWidget(widget);
}

void SettingsCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the smoothed edge inside the widget: a 200 by 100 card is filled
    // from 0.5 to 199.5 across and from 0.5 to 99.5 down.
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16),
                     PremiumPalette::surface.qColor());
}

SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent)
{
    // Being checkable is what makes a click flip isChecked() and emit toggled, which the painting
    // and SettingsToggleRow depend on.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? PremiumPalette::brand.qColor() : PremiumPalette::hairline.qColor());
    painter.drawPath(platform::capsule(track));
    // With the 40 by 24 size the track spans 1 to 39 across and is 22 high, so the knob is 18
    // wide. It starts at x = 3 when off and at 39 - 2 - 18 = 19 when on, a gap of 2 either way.
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    // Painted last and without a brush, so the ring lies over the track and leaves the knob
    // visible.
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(platform::borderPen(PremiumPalette::brand.qColor(), 2));
        painter.drawPath(platform::capsule(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
    }
}

SettingsToggleRow::SettingsToggleRow(const std::string& title, Binding<bool> isOn, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(premiumLabel(title, premiumFont(TextStyle::body), PremiumPalette::ink, this), 1);
    switch_ = new SettingsSwitch(this);
    platform::setAccessibleName(switch_, platform::qs(title));
    // Set before the connection below, so building a row does not call the setter. A binding
    // without a getter shows as off.
    switch_->setChecked(isOn.get ? isOn.get() : false);
    connect(switch_, &QAbstractButton::toggled, this, [set = isOn.set](bool on) {
        if (set)
            set(on);
    });
    layout->addWidget(switch_);
}

void SettingsToggleRow::setOn(bool on)
{
    if (switch_->isChecked() == on)
        return;
    // toggled must stay quiet here, or the binding's setter would take a refreshed value for a
    // user's choice. The blocker lifts when the method returns.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(on);
    switch_->update();
}

SettingsLockedProtectionRow::SettingsLockedProtectionRow(const std::string& title, const std::string& status,
                                                         QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(premiumLabel(title, premiumFont(TextStyle::body), PremiumPalette::ink, this), 1);
    layout->addWidget(
        premiumLabel(status, premiumFont(TextStyle::subheadline, FontWeight::semibold), PremiumPalette::brand, this));
}

PrivacyPromiseRow::PrivacyPromiseRow(const std::string& title, const std::string& systemImage, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setPixmap(
        platform::SymbolImage::pixmap(systemImage, 18, PremiumPalette::brand.qColor(), devicePixelRatioF()));
    // A fixed box wider than the 18-pixel symbol gives the titles of stacked rows the same left
    // edge.
    icon->setFixedSize(22, 22);
    platform::setAccessibilityHidden(icon);
    layout->addWidget(icon);
    layout->addWidget(premiumLabel(title, premiumFont(TextStyle::body), PremiumPalette::ink, this), 1);
}

} // namespace korvel
