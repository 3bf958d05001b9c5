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

// One application per user and home. The first launch listens on a local socket in a folder only its user can
// reach and holds a lock in the user's own state folder, where it also notes its socket; a later launch, from this
// session or another one over the same home, hands its arguments to it and ends. Main thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket's name for this user.
    static QString defaultName();
    // The longest hand-over accepted.
    static constexpr qsizetype maximumMessageBytes = qsizetype{64} * 1024;

    // The folder holding the socket and its lock: $XDG_RUNTIME_DIR when it is a private folder of the user,
    // else fallbackRuntimeFolder(), made private when missing. None when neither is private (the state folder
    // is another user's or cannot be had, the fallback is open to others or a link). When given, error receives
    // the errno of a folder that could not be made (ENOSPC...), else 0.
    static std::optional<QString>
    runtimeFolder(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                  uid_t user = ::getuid(), int* error = nullptr);
    // The folder runtimeFolder() makes when XDG_RUNTIME_DIR is not a private folder of the user: "runtime" in
    // the state folder (stateFolderPath()), so no other user can make it first; empty without a home.
    static QString fallbackRuntimeFolder(const QProcessEnvironment& environment);
    // The path stateFolder() uses, whatever is there; empty without a home.
    static QString stateFolderPath(const QProcessEnvironment& environment);
    // The user's own state folder for the home's lock: $XDG_STATE_HOME/korvelvpn, else ~/.local/state/korvelvpn,
    // made private when missing. None when it cannot be had (error as runtimeFolder's; EPERM when it is not
    // private).
    static std::optional<QString>
    stateFolder(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                uid_t user = ::getuid(), int* error = nullptr);
    // A real folder (no link) owned by the user and closed to everybody else.
    static bool isPrivateFolder(const QString& path, uid_t user);

    // Without a folder nothing is listened on or handed over. Without a home folder only the runtime folder's
    // lock decides.
    explicit SingleInstance(QString name = defaultName(), std::optional<QString> folder = runtimeFolder(),
                            std::optional<QString> homeFolder = std::nullopt, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Gives the arguments to a running instance; true when one took them (this process should end).
    bool handOver(const QStringList& arguments, int timeoutMs = 2000) const;
    // Starts listening; false when another instance already listens or the socket cannot be made.
    bool listen();

    enum class Claim { primary, handedOver, refused };
    // Why the last claim or listen was refused.
    enum class Refusal {
        none,
        noPrivateFolder, // the runtime or state folder is another user's or open to others
        folderUnusable,  // a lock or socket could not be made there (refusalError() says why)
        anotherInstance, // one holds the lock but could not be reached in time
    };
    Refusal refusal() const { return refusal_; }
    // The errno behind folderUnusable (ENOSPC...), else 0.
    int refusalError() const { return refusalError_; }
    // The folder the refusal is about, when it is one.
    const QString& refusalFolder() const { return refusalFolder_; }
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
    // The socket the home's instance noted, when it is another one than ours.
    std::optional<QString> notedSocketPath() const;
    bool handOverTo(const QString& path, const QStringList& arguments, int timeoutMs) const;
    // Takes the lock at path, or sets the refusal: anotherInstance when it is held, folderUnusable otherwise.
    std::unique_ptr<QLockFile> takeLock(const QString& path, const QString& folder);
    void refuse(Refusal refusal, int error = 0, QString folder = {});

    QString name_;
    std::optional<QString> folder_;
    std::optional<QString> homeFolder_;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLockFile> homeLock_;
    Refusal refusal_ = Refusal::none;
    int refusalError_ = 0;
    QString refusalFolder_;
};

} // namespace korvel
