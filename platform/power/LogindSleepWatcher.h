#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// Tells the tunnel host that the machine is about to sleep and that it woke, from logind's PrepareForSleep signal
// on the system bus. While no sleep is under way it holds one of logind's delay locks for sleep, so a sleep waits
// (up to logind's own limit) until the sleep handler has said it is done; then the lock goes, and the next one is
// taken after the wake. A refused lock is asked for again after a growing pause; when logind restarts, the old
// lock is let go and one is taken from the new logind. Without logind it tells nothing. Main thread.
class LogindSleepWatcher : public QObject {
    Q_OBJECT
public:
    // `done` may be called from any later turn of the main loop; only its first call counts.
    using SleepHandler = std::function<void(std::function<void()> done)>;
    using WakeHandler = std::function<void()>;

    // busAddress: a bus to use instead of the system bus (tests).
    LogindSleepWatcher(SleepHandler sleeping, WakeHandler woke, std::optional<std::string> busAddress = std::nullopt);
    ~LogindSleepWatcher() override;

    bool holdsDelayLock() const;

private slots:
    void prepareForSleep(bool start);
    void logindOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    void takeDelayLock();
    void retryDelayLockLater();

    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace korvel::platform
