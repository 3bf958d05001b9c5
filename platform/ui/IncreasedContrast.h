#pragma once

#include "platform/ui/SettingsPortal.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// The desktop's "increased contrast" preference, followed while the application runs, from the settings portal
// (session bus): its org.freedesktop.appearance contrast (1: higher contrast) where the portal has it, else
// GNOME's org.gnome.desktop.a11y.interface high-contrast. Off when the portal says neither or is missing. The
// portal is asked without blocking, so the preference is off until it answers. Tests can override it. Main
// thread.
class IncreasedContrast : public QObject {
    Q_OBJECT
public:
    struct Sources {
        // The bus to reach the portal on; nullopt: the session bus; an empty string: no portal.
        std::optional<std::string> busAddress;
        // The process's own reaches the portal after the first frame.
        SettingsPortal::Start portalStart = SettingsPortal::Start::now;
    };

    explicit IncreasedContrast(Sources sources, QObject* parent = nullptr);
    ~IncreasedContrast() override;

    // The process's own, on the session bus.
    static IncreasedContrast& shared();

    bool isOn() const;
    // An override wins over the desktop setting; nullopt returns to the desktop's value.
    void setOverride(std::optional<bool> on);

signals:
    void changed(bool on);

private:
    struct Private;

    void update();

    std::unique_ptr<Private> d_;
    std::optional<bool> override_;
};

} // namespace korvel::platform
