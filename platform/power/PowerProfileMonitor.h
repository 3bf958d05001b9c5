#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// power-profiles-daemon's ActiveProfile, followed over D-Bus (its PropertiesChanged), under either of the
// daemon's bus names (net.hadess.PowerProfiles, org.freedesktop.UPower.PowerProfiles). Asked without blocking;
// without the daemon it knows nothing. Main thread.
class PowerProfileMonitor : public QObject {
    Q_OBJECT
public:
    // busAddress: a bus to use instead of the system bus (tests).
    explicit PowerProfileMonitor(std::optional<std::string> busAddress = std::nullopt);
    ~PowerProfileMonitor() override;

    // The profile as the daemon last said it; none before it answered or without the daemon.
    std::optional<std::string> activeProfile() const;

    // The process's own (made on first use, on the system bus) unless a test installed one.
    static PowerProfileMonitor& system();
    // nullptr puts the process's own back.
    static void setSystem(PowerProfileMonitor* monitor);
    // Whether the process's monitor knows power-saver to be on or off; any thread.
    static std::optional<bool> systemPowerSaver();

signals:
    void activeProfileChanged();

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void ask(int nameIndex);
    void setProfile(std::optional<std::string> profile);

    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace korvel::platform
