#pragma once

#include "platform/ui/SettingsPortal.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// The desktop's "reduce motion" setting, followed while the application runs. The first source that has a
// value decides: the settings portal's org.gnome.desktop.interface enable-animations (session bus), KDE's
// AnimationDurationFactor in kdeglobals (0 means no animations), then GTK's gtk-enable-animations in
// gtk-3.0/settings.ini; off when none says anything. The portal is asked without blocking, so until it answers
// the files decide. Tests and the settings can override it. Main thread.
class ReduceMotion : public QObject {
    Q_OBJECT
public:
    struct Sources {
        // The bus to reach the portal on; nullopt: the session bus; an empty string: no portal.
        std::optional<std::string> busAddress;
        // Configuration folders, the user's first (XDG_CONFIG_HOME, then XDG_CONFIG_DIRS).
        QStringList configDirs;
        // The process's own reaches the portal after the first frame; until it answers, the files decide.
        SettingsPortal::Start portalStart = SettingsPortal::Start::now;
    };

    explicit ReduceMotion(Sources sources, QObject* parent = nullptr);
    ~ReduceMotion() override;

    // The process's own, on the session bus and the XDG configuration folders.
    static ReduceMotion& shared();
    static QStringList xdgConfigDirs();

    bool isOn() const;
    // An override wins over the desktop setting; nullopt returns to the desktop's value.
    void setOverride(std::optional<bool> on);

signals:
    void changed(bool on);

private:
    struct Private;

    void reread();
    void portalSaid(std::optional<bool> animationsEnabled);

    std::unique_ptr<Private> d_;
    std::optional<bool> override_;
    bool desktop_ = false;
};

} // namespace korvel::platform
