/*
 * Decides whether the desktop asks for less motion. A usable portal value wins; without one the
 * KDE file and then the GTK file are read, and with no answer anywhere the result is off. Portal
 * replies and file notices both end in reread(), which renews the watches, recomputes desktop_ and
 * emits changed() only when isOn() flips. An override hides desktop_ but does not stop it from
 * being kept up to date.
 */
#include "platform/ui/ReduceMotion.h"

#include "platform/ui/SettingsPortal.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>

namespace korvel::platform {
namespace {

const QString kInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimationsKey = QStringLiteral("enable-animations");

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
            // For "[KDE]" the bracket is at index 4, so three characters from index 1 are taken.
            current = line.mid(1, line.indexOf(u']') - 1);
            continue;
        }
        // Splits at the first equals sign, so later ones stay in the value. The scan goes on after
        // a match, so a key given twice yields its last value.
        const auto equals = line.indexOf(u'=');
        if (current == section && equals > 0 && line.left(equals).trimmed() == key)
            found = line.mid(equals + 1).trimmed();
    }
    return found;
}

std::optional<bool> kdeReducesMotion(const QStringList& dirs)
{
    // The first directory whose factor parses as a number decides; a missing or non-numeric entry
    // passes to the next one. A factor of 0 means reduced motion, 0.5 means not.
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
        // Words other than these four, in upper or lower case, count as no answer, and the next
        // directory is tried.
        const auto lower = value->toLower();
        if (lower == QStringLiteral("false") || lower == QStringLiteral("0"))
            return true;
        if (lower == QStringLiteral("true") || lower == QStringLiteral("1"))
            return false;
    }
    return std::nullopt;
}

} // namespace

struct ReduceMotion::Private {
    QStringList configDirs;
    QFileSystemWatcher* watcher = nullptr;
    SettingsPortal* portal = nullptr;
    // enable-animations as the portal last said it; none while it has said nothing or nothing usable.
    std::optional<bool> portalAnimations;

    // Adds the paths that exist and are not watched yet, so it can be called repeatedly. The
    // directories are watched beside the files because a file created later shows up only as a
    // change of its directory, which leads through reread() back here.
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
        // Qt prints a warning when addPaths() is given an empty list.
        if (!missing.isEmpty())
            watcher->addPaths(missing);
    }
};

ReduceMotion& ReduceMotion::shared()
{
    static ReduceMotion* instance =
        new ReduceMotion(Sources{std::nullopt, xdgConfigDirs(), SettingsPortal::Start::afterNextPaint});
    return *instance;
}

QStringList ReduceMotion::xdgConfigDirs()
{
    // The user's own directory comes first because the file readers stop at the first usable
    // answer. With XDG_CONFIG_DIRS set to /a:/b:/a the list is the user's directory, /a, /b.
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
    // The files are read before the portal object is made, so isOn() has their answer as soon as
    // the constructor returns, whenever the portal replies.
    d_->watch();
    reread();

    d_->portal = new SettingsPortal(
        sources.busAddress, {{kInterfaceNamespace, kAnimationsKey}},
        [this](const SettingsPortal::Key&, const std::optional<QVariant>& value) {
            // A value that is not a bool is passed on as none, which hands the decision back to
            // the files.
            portalSaid(value && value->metaType() == QMetaType::fromType<bool>() ? std::optional(value->toBool())
                                                                                 : std::nullopt);
        },
        this, sources.portalStart);
}

ReduceMotion::~ReduceMotion() = default;

void ReduceMotion::portalSaid(std::optional<bool> animationsEnabled)
{
    d_->portalAnimations = animationsEnabled;
    reread();
}

void ReduceMotion::reread()
{
    // Watches are renewed before the files are read, so a change made between the two steps still
    // raises a notice.
    d_->watch();
    const bool before = isOn();
    // The portal key says whether animations are enabled, so it is inverted: false there turns
    // reduce motion on.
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
    // Returning to nullopt can also emit: with an override of true over a desktop_ of false,
    // clearing it sends changed(false).
    const bool before = isOn();
    override_ = on;
    const bool after = isOn();
    if (before != after)
        emit changed(after);
}

} // namespace korvel::platform
