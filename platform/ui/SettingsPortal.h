#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::platform {

// The desktop's settings portal (org.freedesktop.portal.Settings) for a few keys: each is read once without
// blocking, then followed through SettingChanged. `told` gets a key's value with its D-Bus variants unwrapped,
// or none when the portal has no such setting; a change told before an answer to the first read wins over that
// answer. Nothing is told without a bus or a portal. Main thread.
class SettingsPortal : public QObject {
    Q_OBJECT
public:
    // A setting's namespace and key, for example {"org.gnome.desktop.interface", "enable-animations"}.
    using Key = std::pair<QString, QString>;
    using Told = std::function<void(const Key& key, const std::optional<QVariant>& value)>;

    // When the bus is reached: at once, or in the event loop's turn after the next paint of any widget. Reaching it
    // blocks (the connection's handshake, the portal's owner asked for the change signal), which the window's first
    // frame need not wait for: the first frame has the files' values either way, as the reads answer later.
    enum class Start { now, afterNextPaint };

    // busAddress: nullopt for the session bus (never autolaunched), an empty string for none.
    SettingsPortal(const std::optional<std::string>& busAddress, std::vector<Key> keys, Told told,
                   QObject* parent = nullptr, Start start = Start::now);
    ~SettingsPortal() override;

private:
    void listen(const QString& address);

    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace korvel::platform
