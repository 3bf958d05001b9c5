#include "platform/ui/ReduceMotion.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace korvel::platform {

ReduceMotion& ReduceMotion::shared()
{
    static ReduceMotion* instance = new ReduceMotion();
    return *instance;
}

bool ReduceMotion::isOn() const
{
    if (override_)
        return *override_;
    if (!desktop_) {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        QSettings gtk(QDir(config).filePath(QStringLiteral("gtk-3.0/settings.ini")), QSettings::IniFormat);
        const QString value = gtk.value(QStringLiteral("Settings/gtk-enable-animations"), QStringLiteral("true"))
                                  .toString()
                                  .trimmed()
                                  .toLower();
        desktop_ = value == QStringLiteral("false") || value == QStringLiteral("0");
    }
    return *desktop_;
}

void ReduceMotion::setOverride(std::optional<bool> on)
{
    const bool before = isOn();
    override_ = on;
    const bool after = isOn();
    if (before != after)
        emit changed(after);
}

} // namespace korvel::platform
