#include "platform/ui/ReduceMotion.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>

#include <functional>

namespace korvel::platform {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimationsKey = QStringLiteral("enable-animations");

QString uniqueConnectionName()
{
    static QAtomicInteger<int> next = 0;
    return QStringLiteral("korvel-reduce-motion-%1").arg(next.fetchAndAddRelaxed(1));
}

// The value of key in [section] of an INI-style file; none when the file or the entry is missing. Read anew
// each time: a cache keyed on the file's time could miss a change within the same second.
std::optional<QString> iniValue(const QString& path, const QString& section, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QString current;
    std::optional<QString> found;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            current = line.mid(1, line.indexOf(u']') - 1);
            continue;
        }
        const auto equals = line.indexOf(u'=');
        if (current == section && equals > 0 && line.left(equals).trimmed() == key)
            found = line.mid(equals + 1).trimmed();
    }
    return found;
}

std::optional<bool> kdeReducesMotion(const QStringList& dirs)
{
    for (const auto& dir : dirs) {
        const auto value = iniValue(QDir(dir).filePath(QStringLiteral("kdeglobals")), QStringLiteral("KDE"),
                                    QStringLiteral("AnimationDurationFactor"));
        bool ok = false;
        const double factor = value ? value->toDouble(&ok) : 0;
        if (ok)
            return factor <= 0;
    }
    return std::nullopt;
}

std::optional<bool> gtkReducesMotion(const QStringList& dirs)
{
    for (const auto& dir : dirs) {
        const auto value = iniValue(QDir(dir).filePath(QStringLiteral("gtk-3.0/settings.ini")),
                                    QStringLiteral("Settings"), QStringLiteral("gtk-enable-animations"));
        if (!value)
            continue;
        const auto lower = value->toLower();
        if (lower == QStringLiteral("false") || lower == QStringLiteral("0"))
            return true;
        if (lower == QStringLiteral("true") || lower == QStringLiteral("1"))
            return false;
    }
    return std::nullopt;
}

// A portal value, unwrapped: Read answers a variant inside a variant.
std::optional<bool> animationsEnabled(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

// The session bus's address without libdbus's autolaunch, which could start a bus of its own.
std::optional<QString> sessionBusAddress()
{
    const QByteArray configured = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!configured.isEmpty())
        return QString::fromLocal8Bit(configured);
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QFile::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return std::nullopt;
}

// Receives the portal's SettingChanged; QDBusConnection::connect needs a slot.
class PortalListener : public QObject {
    Q_OBJECT
public:
    explicit PortalListener(std::function<void(std::optional<bool>)> told) : told_(std::move(told)) {}

public slots:
    void settingChanged(const QDBusMessage& message)
    {
        const auto arguments = message.arguments();
        if (arguments.size() == 3 && arguments[0].toString() == kInterfaceNamespace &&
            arguments[1].toString() == kAnimationsKey)
            told_(animationsEnabled(arguments[2]));
    }

private:
    std::function<void(std::optional<bool>)> told_;
};

} // namespace

struct ReduceMotion::Private {
    QStringList configDirs;
    QString connectionName;
    std::optional<QDBusConnection> bus;
    std::unique_ptr<PortalListener> listener;
    QFileSystemWatcher* watcher = nullptr;
    // enable-animations as the portal last said it; none while it has said nothing.
    std::optional<bool> portalAnimations;
    bool portalTold = false;

    void watch()
    {
        QStringList paths;
        for (const auto& dir : configDirs)
            paths << dir << QDir(dir).filePath(QStringLiteral("kdeglobals"))
                  << QDir(dir).filePath(QStringLiteral("gtk-3.0"))
                  << QDir(dir).filePath(QStringLiteral("gtk-3.0/settings.ini"));
        // A file replaced by renaming leaves the watch list, and one made later was never in it.
        const QStringList watched = watcher->files() + watcher->directories();
        QStringList missing;
        for (const auto& path : paths)
            if (!watched.contains(path) && QFile::exists(path))
                missing << path;
        if (!missing.isEmpty())
            watcher->addPaths(missing);
    }
};

ReduceMotion& ReduceMotion::shared()
{
    static ReduceMotion* instance = new ReduceMotion(Sources{std::nullopt, xdgConfigDirs()});
    return *instance;
}

QStringList ReduceMotion::xdgConfigDirs()
{
    QStringList dirs{QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)};
    const QString configured = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_DIRS"));
    for (const auto& dir :
         configured.isEmpty() ? QStringList{QStringLiteral("/etc/xdg")} : configured.split(u':', Qt::SkipEmptyParts))
        if (!dirs.contains(dir))
            dirs << dir;
    return dirs;
}

ReduceMotion::ReduceMotion(Sources sources, QObject* parent) : QObject(parent), d_(std::make_unique<Private>())
{
    d_->configDirs = std::move(sources.configDirs);
    d_->watcher = new QFileSystemWatcher(this);
    connect(d_->watcher, &QFileSystemWatcher::fileChanged, this, &ReduceMotion::reread);
    connect(d_->watcher, &QFileSystemWatcher::directoryChanged, this, &ReduceMotion::reread);
    d_->watch();
    reread();

    const auto address =
        sources.busAddress ? std::optional<QString>(QString::fromStdString(*sources.busAddress)) : sessionBusAddress();
    if (!address || address->isEmpty())
        return;
    d_->connectionName = uniqueConnectionName();
    d_->bus = QDBusConnection::connectToBus(*address, d_->connectionName);
    if (!d_->bus->isConnected())
        return;
    d_->listener = std::make_unique<PortalListener>([this](std::optional<bool> enabled) { portalSaid(enabled); });
    d_->bus->connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), d_->listener.get(),
                     SLOT(settingChanged(QDBusMessage)));
    auto read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
    read << kInterfaceNamespace << kAnimationsKey;
    auto* call = new QDBusPendingCallWatcher(d_->bus->asyncCall(read), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusMessage reply = done->reply();
        // A change told meanwhile is newer than this answer.
        if (d_->portalTold || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
        portalSaid(animationsEnabled(reply.arguments().constFirst()));
    });
}

ReduceMotion::~ReduceMotion()
{
    if (d_->bus) {
        d_->listener.reset();
        d_->bus.reset();
        QDBusConnection::disconnectFromBus(d_->connectionName);
    }
}

void ReduceMotion::portalSaid(std::optional<bool> animationsEnabled)
{
    d_->portalAnimations = animationsEnabled;
    d_->portalTold = true;
    reread();
}

void ReduceMotion::reread()
{
    d_->watch();
    const bool before = isOn();
    if (d_->portalAnimations)
        desktop_ = !*d_->portalAnimations;
    else
        desktop_ = kdeReducesMotion(d_->configDirs).value_or(gtkReducesMotion(d_->configDirs).value_or(false));
    const bool after = isOn();
    if (before != after)
        emit changed(after);
}

bool ReduceMotion::isOn() const
{
    return override_.value_or(desktop_);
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

#include "ReduceMotion.moc"
