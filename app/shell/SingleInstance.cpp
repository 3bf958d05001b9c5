#include "app/shell/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>
#include <cerrno>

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

std::optional<QString> SingleInstance::runtimeFolder(const QProcessEnvironment& environment, uid_t user)
{
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (isPrivateFolder(runtime, user))
        return QDir::cleanPath(runtime);
    QString temporary = environment.value(QStringLiteral("TMPDIR"));
    if (temporary.isEmpty() || !QDir::isAbsolutePath(temporary))
        temporary = QStringLiteral("/tmp");
    const QString fallback = QDir::cleanPath(temporary + QStringLiteral("/korvelvpn-runtime-%1").arg(user));
    // Made private from the start; a folder somebody else made first is never used.
    if (::mkdir(QFile::encodeName(fallback).constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateFolder(fallback, user))
        return std::nullopt;
    return fallback;
}

SingleInstance::SingleInstance(QString name, std::optional<QString> folder, QObject* parent)
    : QObject(parent), name_(std::move(name)), folder_(std::move(folder))
{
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

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const
{
    const auto path = socketPath();
    // A socket somebody else put there would receive the arguments (links with invitation codes).
    if (!path || !absentOrOwned(*path, S_IFSOCK, ::getuid()))
        return false;
    QLocalSocket socket;
    socket.connectToServer(*path);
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

bool SingleInstance::listen()
{
    if (server_)
        return true;
    // The lock decides who is first: listening alone cannot, since a restricted socket is moved into place over
    // any socket already there. A lock left by a crashed instance is taken over.
    const auto path = socketPath();
    if (!path)
        return false;
    // A lock or socket of another owner is never taken over or listened beside.
    const QString lockPath = *path + QStringLiteral(".lock");
    if (!absentOrOwned(lockPath, S_IFREG, ::getuid()) || !absentOrOwned(*path, S_IFSOCK, ::getuid()))
        return false;
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return false;
    // Whatever socket is there belongs to an instance that is gone.
    QLocalServer::removeServer(*path);
    auto* server = new QLocalServer(this);
    // Only this user may hand arguments over.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(*path)) {
        delete server;
        return false;
    }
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
    if (!socketPath())
        return Claim::refused;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (true) {
        if (handOver(arguments))
            return Claim::handedOver;
        if (listen())
            return Claim::primary;
        // Another launch holds the lock and is about to listen.
        if (std::chrono::steady_clock::now() >= deadline)
            return Claim::refused;
        QThread::msleep(50);
    }
}

} // namespace korvel
