#include "app/shell/SingleInstance.h"

#include "platform/process/SecureFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace korvel {

namespace {

// Whether nothing is at the path, or a file of the given type that the user owns.
bool absentOrOwned(const QString& path, mode_t type, uid_t user)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT;
    return (info.st_mode & S_IFMT) == type && info.st_uid == user;
}

constexpr const char* homeLockName = "instance.lock";
constexpr const char* notedSocketName = "instance.socket";

// Why a folder takes no lock: the errno of writing a little to a new file there (ENOSPC on a full folder), 0 when
// that works.
int writeError(const QString& folder)
{
    QByteArray pattern = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".probe-XXXXXX")));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return errno;
    const char bytes[512] = {};
    int error = 0;
    if (::write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes) || ::fsync(fd) != 0)
        error = errno ? errno : EIO;
    ::close(fd);
    ::unlink(pattern.constData());
    return error;
}

} // namespace

QString SingleInstance::defaultName()
{
    return QStringLiteral("korvelvpn-%1").arg(::getuid());
}

bool SingleInstance::isPrivateFolder(const QString& path, uid_t user)
{
    struct stat info {};
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == user && (info.st_mode & 077) == 0;
}

std::optional<QString> SingleInstance::runtimeFolder(const QProcessEnvironment& environment, uid_t user, int* error)
{
    if (error)
        *error = 0;
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (isPrivateFolder(runtime, user))
        return QDir::cleanPath(runtime);
    // Inside the user's own state folder, where nobody else can make it first.
    if (!stateFolder(environment, user, error))
        return std::nullopt;
    const QString fallback = fallbackRuntimeFolder(environment);
    // Made private from the start; a folder that is not private is never used.
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    if (!isPrivateFolder(fallback, user))
        return std::nullopt;
    return fallback;
}

QString SingleInstance::fallbackRuntimeFolder(const QProcessEnvironment& environment)
{
    const QString state = stateFolderPath(environment);
    return state.isEmpty() ? QString() : state + QStringLiteral("/runtime");
}

QString SingleInstance::stateFolderPath(const QProcessEnvironment& environment)
{
    QString base = environment.value(QStringLiteral("XDG_STATE_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            return {};
        base = home + QStringLiteral("/.local/state");
    }
    return QDir::cleanPath(base + QStringLiteral("/korvelvpn"));
}

std::optional<QString> SingleInstance::stateFolder(const QProcessEnvironment& environment, uid_t user, int* error)
{
    if (error)
        *error = 0;
    const QString folder = stateFolderPath(environment);
    if (folder.isEmpty()) {
        if (error)
            *error = ENOENT;
        return std::nullopt;
    }
    // Made (or tightened) private when it is the user's; someone else's is never used.
    if (user == ::geteuid()) {
        const int made = platform::SecureFile::ensurePrivateDirectory(folder.toStdString());
        if (made && made != EPERM) {
            if (error)
                *error = made;
            return std::nullopt;
        }
    }
    if (!isPrivateFolder(folder, user))
        return std::nullopt;
    return folder;
}

SingleInstance::SingleInstance(QString name, std::optional<QString> folder, std::optional<QString> homeFolder,
                               QObject* parent)
    : QObject(parent), name_(std::move(name)), folder_(std::move(folder)), homeFolder_(std::move(homeFolder))
{
}

void SingleInstance::refuse(Refusal refusal, int error, QString folder)
{
    refusal_ = refusal;
    refusalError_ = error;
    refusalFolder_ = std::move(folder);
}

std::optional<QString> SingleInstance::socketPath() const
{
    if (!folder_ || !isPrivateFolder(*folder_, ::getuid()))
        return std::nullopt;
    return QDir(*folder_).filePath(name_);
}

SingleInstance::~SingleInstance() = default;

QByteArray SingleInstance::encode(const QStringList& arguments)
{
    return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
}

std::optional<QStringList> SingleInstance::decode(const QByteArray& message)
{
    if (message.size() > maximumMessageBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList out;
    for (const auto& value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        out.push_back(value.toString());
    }
    return out;
}

std::optional<QString> SingleInstance::notedSocketPath() const
{
    if (!homeFolder_ || !isPrivateFolder(*homeFolder_, ::getuid()))
        return std::nullopt;
    std::string text;
    if (platform::SecureFile::read(QDir(*homeFolder_).filePath(QString::fromLatin1(notedSocketName)).toStdString(),
                                   text, true, 4096))
        return std::nullopt;
    const QString path = QString::fromStdString(text);
    // Only a socket in a private folder of the user's, and not ours (that one was tried first).
    if (!QDir::isAbsolutePath(path) || !isPrivateFolder(QFileInfo(path).path(), ::getuid()) || path == socketPath())
        return std::nullopt;
    return path;
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const
{
    if (const auto path = socketPath(); path && handOverTo(*path, arguments, timeoutMs))
        return true;
    // The instance of another session over the same home.
    const auto noted = notedSocketPath();
    return noted && handOverTo(*noted, arguments, timeoutMs);
}

bool SingleInstance::handOverTo(const QString& path, const QStringList& arguments, int timeoutMs) const
{
    // A socket somebody else put there would receive the arguments (links with invitation codes).
    if (!absentOrOwned(path, S_IFSOCK, ::getuid()))
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(encode(arguments));
    socket.flush();
    socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

std::unique_ptr<QLockFile> SingleInstance::takeLock(const QString& path, const QString& folder)
{
    // A lock of another owner is never taken over.
    if (!absentOrOwned(path, S_IFREG, ::getuid())) {
        refuse(Refusal::noPrivateFolder, 0, folder);
        return nullptr;
    }
    auto lock = std::make_unique<QLockFile>(path);
    // A lock left by a crashed instance is taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError) {
        refuse(Refusal::anotherInstance);
    } else {
        const int error = writeError(folder);
        refuse(Refusal::folderUnusable, error ? error : EIO, folder);
    }
    return nullptr;
}

bool SingleInstance::listen()
{
    if (server_)
        return true;
    refuse(Refusal::none);
    // The lock decides who is first: listening alone cannot, since a restricted socket is moved into place over
    // any socket already there.
    const auto path = socketPath();
    if (!path || !absentOrOwned(*path, S_IFSOCK, ::getuid())) {
        refuse(Refusal::noPrivateFolder, 0, folder_.value_or(QString()));
        return false;
    }
    auto lock = takeLock(*path + QStringLiteral(".lock"), *folder_);
    if (!lock)
        return false;
    // The home's lock: a session with another runtime folder over the same home is a second instance too.
    std::unique_ptr<QLockFile> homeLock;
    if (homeFolder_) {
        if (!isPrivateFolder(*homeFolder_, ::getuid())) {
            refuse(Refusal::noPrivateFolder, 0, *homeFolder_);
            return false;
        }
        homeLock = takeLock(QDir(*homeFolder_).filePath(QString::fromLatin1(homeLockName)), *homeFolder_);
        if (!homeLock)
            return false;
    }
    // Whatever socket is there belongs to an instance that is gone.
    QLocalServer::removeServer(*path);
    auto* server = new QLocalServer(this);
    // Only this user may hand arguments over.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(*path)) {
        delete server;
        const int error = writeError(*folder_);
        refuse(Refusal::folderUnusable, error ? error : EIO, *folder_);
        return false;
    }
    if (homeFolder_) {
        // Where a launch of another session hands over; without the note it finds the lock held and exits.
        platform::SecureFile::writeAtomically(homeFolder_->toStdString(), notedSocketName, path->toStdString());
    }
    homeLock_ = std::move(homeLock);
    lock_ = std::move(lock);
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
                buffer->append(socket->readAll());
                if (buffer->size() > maximumMessageBytes)
                    socket->abort();
            });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket = QPointer<QLocalSocket>(socket), buffer] {
                if (!socket)
                    return;
                buffer->append(socket->readAll());
                socket->deleteLater();
                if (const auto arguments = decode(*buffer))
                    emit argumentsReceived(*arguments);
            });
        }
    });
    return true;
}

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, std::chrono::milliseconds window)
{
    if (!socketPath()) {
        refuse(Refusal::noPrivateFolder, 0, folder_.value_or(QString()));
        return Claim::refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (true) {
        if (handOver(arguments))
            return Claim::handedOver;
        if (listen())
            return Claim::primary;
        // Only another launch that holds a lock and is about to listen is worth waiting for.
        if (refusal_ != Refusal::anotherInstance || std::chrono::steady_clock::now() >= deadline)
            return Claim::refused;
        QThread::msleep(50);
    }
}

} // namespace korvel
