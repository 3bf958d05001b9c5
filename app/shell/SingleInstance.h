#pragma once

#include <QObject>
#include <QStringList>

#include <memory>
#include <string>

class QLocalServer;
class QLockFile;

namespace korvel {

// One application per user session. The first launch listens on a local socket only its user can reach; a
// later launch hands its arguments to it and ends. Main thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket's name for this user (a per-user runtime folder holds it).
    static QString defaultName();
    // The longest hand-over accepted.
    static constexpr qsizetype maximumMessageBytes = 64 * 1024;

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Gives the arguments to a running instance; true when one took them (this process should end).
    bool handOver(const QStringList& arguments, int timeoutMs = 2000) const;
    // Starts listening; false when another instance already listens or the socket cannot be made.
    bool listen();

    static QByteArray encode(const QStringList& arguments);
    // The arguments of a hand-over, or none for anything that is not a list of texts.
    static std::optional<QStringList> decode(const QByteArray& message);

signals:
    // A later launch started; its arguments, possibly none.
    void argumentsReceived(const QStringList& arguments);

private:
    QString name_;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
};

} // namespace korvel
