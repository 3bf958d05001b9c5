/*
 * Turns two settings portal values into one on/off state. The portal's callback stores each value
 * as it arrives, update() combines them, and isOn() lets an override win over the result. Both
 * update() and setOverride() compare isOn() before and after, so changed() is emitted only when
 * the answer flips.
 */
#include "platform/ui/IncreasedContrast.h"

#include "platform/ui/SettingsPortal.h"

#include <QVariant>

namespace korvel::platform {
namespace {

// The portal's own preference (0 none, 1 higher contrast), and GNOME's switch that portals older than it carry.
const SettingsPortal::Key contrastKey{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast")};
const SettingsPortal::Key highContrastKey{QStringLiteral("org.gnome.desktop.a11y.interface"),
                                          QStringLiteral("high-contrast")};

} // namespace

struct IncreasedContrast::Private {
    // As the portal last said them; none while it has said nothing usable.
    std::optional<bool> contrast;
    std::optional<bool> highContrast;
    bool desktop = false;
};

IncreasedContrast& IncreasedContrast::shared()
{
    // Allocated once and never deleted, so no destructor runs at exit after the application object
    // has gone.
    static IncreasedContrast* instance =
        new IncreasedContrast(Sources{std::nullopt, SettingsPortal::Start::afterNextPaint});
    return *instance;
}

IncreasedContrast::IncreasedContrast(Sources sources, QObject* parent)
    : QObject(parent), d_(std::make_unique<Private>())
{
    new SettingsPortal(
        sources.busAddress, {contrastKey, highContrastKey},
        [this](const SettingsPortal::Key& key, const std::optional<QVariant>& value) {
            if (key == contrastKey) {
                // A value of another type counts as none, which lets update() fall back to the
                // GNOME key. A number other than 1 is still an answer: 0 stores false and the
                // fallback is not consulted.
                const bool number = value && (value->metaType() == QMetaType::fromType<uint>() ||
                                              value->metaType() == QMetaType::fromType<int>());
                d_->contrast = number ? std::optional(value->toUInt() == 1) : std::nullopt;
            } else {
                const bool flag = value && value->metaType() == QMetaType::fromType<bool>();
                d_->highContrast = flag ? std::optional(value->toBool()) : std::nullopt;
            }
            update();
        },
        this, sources.portalStart);
}

IncreasedContrast::~IncreasedContrast() = default;

bool IncreasedContrast::isOn() const
{
    return override_.value_or(d_->desktop);
}

void IncreasedContrast::setOverride(std::optional<bool> on)
{
    // With the desktop at true, setOverride(true) emits nothing, while setOverride(false) emits
    // changed(false).
    const bool before = isOn();
    override_ = on;
    const bool after = isOn();
    if (before != after)
        emit changed(after);
}

void IncreasedContrast::update()
{
    const bool before = isOn();
    // The portal's own key, where it has one, speaks for every desktop.
    d_->desktop = d_->contrast ? *d_->contrast : d_->highContrast.value_or(false);
    const bool after = isOn();
    if (before != after)
        emit changed(after);
}

} // namespace korvel::platform
