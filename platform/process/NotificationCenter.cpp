/*
 * Turns a posted name and object into one Qt signal on a process-wide object that observers
 * connect to.
 */
#include "platform/process/NotificationCenter.h"

#include "platform/concurrency/MainThreadExecutor.h"

namespace korvel::platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(std::string_view name, const QVariant& object)
{
    assertMainThread("NotificationCenter::post");
    emit posted(QString::fromUtf8(name.data(), qsizetype(name.size())), object);
}

} // namespace korvel::platform
