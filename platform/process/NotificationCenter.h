#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <string_view>

namespace korvel::platform {

// The process's own notifications: a name and an optional object, delivered at once to every observer, in the
// order they connected. Nothing outside the process can post one. Main thread.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& defaultCenter();

    void post(std::string_view name, const QVariant& object = {});

signals:
    void posted(const QString& name, const QVariant& object);
};

} // namespace korvel::platform
