#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

class QLocalServer;
class QLockFile;

namespace korvel {

// One application per user session. The first launch listens on a local socket in a folder only its user can
// reach; a later launch hands its arguments to it and ends. Main thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket's name for this user.
    static QString defaultName();
    // The longest hand-over accepted.
    static constexpr qsizetype maximumMessageBytes = 64 * 1024;

    // The folder holding the socket and its lock: $XDG_RUNTIME_DIR when it is a private folder of the user,
    // else a private folder of the user's in the temporary folder, made when missing. None when neither is
    // private (another user made it first, or it is open to others).
    static std::optional<QString>
    runtimeFolder(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                  uid_t user = ::getuid());
    // A real folder (no link) owned by the user and closed to everybody else.
    static bool isPrivateFolder(const QString& path, uid_t user);

    // Without a folder nothing is listened on or handed over.
    explicit SingleInstance(QString name = defaultName(), std::optional<QString> folder = runtimeFolder(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Gives the arguments to a running instance; true when one took them (this process should end).
    bool handOver(const QStringList& arguments, int timeoutMs = 2000) const;
    // Starts listening; false when another instance already listens or the socket cannot be made.
    bool listen();

    enum class Claim { primary, handedOver, refused };
    // A launch's decision: hand over to a running instance, else become it. An instance that holds the lock but
    // does not listen yet is handed over to once it does, within the window; without one the launch is refused,
    // never run beside it.
    Claim claim(const QStringList& arguments, std::chrono::milliseconds window = std::chrono::seconds(5));

    static QByteArray encode(const QStringList& arguments);
    // The arguments of a hand-over, or none for anything that is not a list of texts.
    static std::optional<QStringList> decode(const QByteArray& message);

signals:
    // A later launch started; its arguments, possibly none.
    void argumentsReceived(const QStringList& arguments);

private:
    // The socket's path, or none when the folder is not private.
    std::optional<QString> socketPath() const;

    QString name_;
    std::optional<QString> folder_;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
};

} // namespace korvel
