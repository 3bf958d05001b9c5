/*
 * Turns a symbol name, size, colour and pixel ratio into a picture: a fixed table gives the file,
 * its SVG text is read once and kept, the colour is put in and Qt renders it. On the GUI thread
 * pixmap() looks first in QPixmapCache, then among the jobs prepare() has sent to the thread pool,
 * and draws by itself only when both have nothing. Workers produce a QImage, which pixmap() turns
 * into a QPixmap. One mutex guards the folder and the SVG texts, another the list of prepared
 * jobs.
 */
#include "platform/ui/SymbolImage.h"

#include "platform/bundle/Bundle.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace korvel::platform {

namespace {

// Platform symbol name -> file of the vendored icon set. Filled variants map to the outlined icon.
const std::map<std::string_view, std::string_view>& table()
{
    // Keys and values are views of string literals, so they stay valid for the whole run and
    // knownNames() can hand them out. Names may share a file: hand.raised and hand.raised.fill
    // both give hand.svg.
    static const std::map<std::string_view, std::string_view> names{
        {"globe", "globe.svg"},
        {"key.horizontal.fill", "key-round.svg"},
        {"trash.fill", "trash-2.svg"},
        {"arrow.up.right.square.fill", "square-arrow-out-up-right.svg"},
        {"exclamationmark.circle.fill", "circle-alert.svg"},
        {"hand.raised.fill", "hand.svg"},
        {"apple.logo", "apple.svg"},
        {"clock.arrow.circlepath", "history.svg"},
        {"arrow.clockwise.circle.fill", "rotate-cw.svg"},
        {"checkmark.circle.fill", "circle-check.svg"},
        {"checkmark.circle", "circle-check.svg"},
        {"exclamationmark.triangle.fill", "triangle-alert.svg"},
        {"xmark.octagon.fill", "octagon-x.svg"},
        // The window's rail, the tray panel and the settings index.
        {"power", "power.svg"},
        {"location", "navigation.svg"},
        {"lifepreserver", "life-buoy.svg"},
        {"gearshape", "settings.svg"},
        {"timer", "timer.svg"},
        {"clock", "clock.svg"},
        {"stethoscope", "stethoscope.svg"},
        {"arrow.up.forward.app.fill", "square-arrow-out-up-right.svg"},
        {"person.crop.circle", "circle-user.svg"},
        {"gift", "gift.svg"},
        {"slider.horizontal.3", "sliders-horizontal.svg"},
        {"hand.raised", "hand.svg"},
        {"arrow.down.app", "arrow-down-to-line.svg"},
        {"chevron.right", "chevron-right.svg"},
        {"eye.slash", "eye-off.svg"},
        {"eye", "eye.svg"},
        {"doc.on.doc", "copy.svg"},
        {"person.badge.key.fill", "key-round.svg"},
        {"lock.doc", "file-lock.svg"},
        {"shield.lefthalf.filled.badge.checkmark", "shield-check.svg"},
        {"wifi.slash", "wifi-off.svg"},
        {"number", "hash.svg"},
        {"arrow.triangle.2.circlepath.shield", "shield-half.svg"},
        // The connection screen.
        {"wifi.exclamationmark", "wifi-off.svg"},
        {"clock.badge.checkmark.fill", "clock-check.svg"},
        {"pause.circle.fill", "circle-pause.svg"},
        {"circle.dashed", "circle-dashed.svg"},
        {"arrow.triangle.2.circlepath.circle.fill", "refresh-cw.svg"},
        {"arrow.triangle.2.circlepath", "refresh-cw.svg"},
        {"arrow.clockwise", "rotate-cw.svg"},
        {"hourglass", "hourglass.svg"},
        {"checkmark.shield.fill", "shield-check.svg"},
        {"lifepreserver.fill", "life-buoy.svg"},
        {"network.badge.shield.half.filled", "shield-alert.svg"},
        {"shield.checkered", "shield-half.svg"},
        {"eye.slash.fill", "eye-off.svg"},
        {"arrow.triangle.branch", "split.svg"},
        {"arrow.down.circle", "circle-arrow-down.svg"},
        // Locations screen.
        {"checkmark", "check.svg"},
        {"xmark", "x.svg"},
        {"magnifyingglass", "search.svg"},
        {"star", "star.svg"},
        {"star.fill", "star-filled.svg"},
        {"gift.fill", "gift.svg"},
        {"square.and.arrow.up", "share.svg"},
        // Support tickets.
        {"message.badge.fill", "message-square-dot.svg"},
        {"person.crop.circle.badge.exclamationmark", "user-round-exclamation-point.svg"},
        // Support centre.
        {"message", "message-square.svg"},
        {"creditcard", "credit-card.svg"},
        {"creditcard.and.123", "credit-card.svg"},
        {"checkmark.shield", "shield-check.svg"},
        {"lock.doc.fill", "file-lock.svg"},
        {"doc.text.magnifyingglass", "file-search.svg"},
        {"doc.text", "file-text.svg"},
        {"paperplane.fill", "send.svg"},
        {"person.crop.circle.badge.questionmark", "circle-help.svg"},
        {"arrow.uturn.backward.circle", "undo-2.svg"},
        {"checkmark.seal", "badge-check.svg"},
        // The settings screen.
        {"wifi", "wifi.svg"},
        {"trash", "trash-2.svg"},
        {"arrow.down.circle.fill", "circle-arrow-down.svg"},
        {"sparkles", "sparkles.svg"},
    };
    return names;
}

// Guards directoryOverride and also symbolSources further down. It is not recursive, so it must
// not be held while calling directory() or file(), which lock it themselves.
std::mutex directoryMutex;
std::optional<std::filesystem::path> directoryOverride;

std::filesystem::path directory()
{
    std::lock_guard lock(directoryMutex);
    if (directoryOverride)
        return *directoryOverride;
    return Bundle::main().resourcesDirectory() / "symbols";
}

} // namespace

std::vector<std::string_view> SymbolImage::knownNames()
{
    std::vector<std::string_view> names;
    for (const auto& [name, file] : table())
        names.push_back(name);
    return names;
}

// nullopt brings back the bundle's folder. No cache is emptied here: the folder is part of the
// source key and of the pixmap key, so pictures kept for the former folder are not found under the
// new one.
void SymbolImage::setDirectory(std::optional<std::filesystem::path> path)
{
    std::lock_guard lock(directoryMutex);
    directoryOverride = std::move(path);
}

std::optional<std::filesystem::path> SymbolImage::file(std::string_view name)
{
    const auto it = table().find(name);
    if (it == table().end())
        return std::nullopt;
    auto path = directory() / std::string(it->second);
    if (!std::filesystem::is_regular_file(path))
        return std::nullopt;
    return path;
}

namespace {

// The SVG text of each symbol file read so far, by its path (one small file per known name and folder).
std::map<std::string, QByteArray, std::less<>> symbolSources;

// An empty array stands for an unknown name, an absent file or one that cannot be opened. Text
// once stored is not read again, so a file changed on disk later keeps its old picture for that
// folder.
QByteArray symbolSource(std::string_view name, const std::filesystem::path& folder)
{
    const std::string key = folder.string() + '/' + std::string(name);
    {
        std::lock_guard lock(directoryMutex);
        if (const auto it = symbolSources.find(key); it != symbolSources.end())
            return it->second;
    }
    // The lock above has ended by now because file() takes the same mutex through directory();
    // holding it here would deadlock.
    const auto path = SymbolImage::file(name);
    if (!path)
        return {};
    QFile svg(QString::fromStdString(path->string()));
    if (!svg.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = svg.readAll();
    // The disk is read without the lock, so two threads may both read one file and the later store
    // replaces the earlier. Failures have returned before this and are not remembered, so the next
    // call tries again.
    std::lock_guard lock(directoryMutex);
    symbolSources.insert_or_assign(key, data);
    return data;
}

// The array comes by value because replace() edits it: Qt's implicit sharing makes a separate copy
// at that moment, and the text in symbolSources keeps its currentColor for the next colour.
QImage renderSymbol(QByteArray data, int size, const QColor& color, qreal devicePixelRatio)
{
    // The icons draw with currentColor; give it the symbol's colour (opacity is applied when painting).
    data.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(data);
    if (!renderer.isValid())
        return {};
    // The image is sized in device pixels, the drawing in logical ones: size 16 at ratio 1.5 makes
    // 24 by 24 pixels, and once the ratio is set the 16 by 16 rectangle below fills them.
    QImage image(QSize(size, size) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, size, size));
    return image;
}

QPixmap pixmapOf(QImage image)
{
    if (image.isNull())
        return {};
    const qreal ratio = image.devicePixelRatio();
    QPixmap out = QPixmap::fromImage(std::move(image));
    out.setDevicePixelRatio(ratio);
    return out;
}

// Symbols asked for ahead, by cache key. A worker that has not started yet is called off and the picture drawn
// where it is needed, so the GUI thread never waits behind other work queued on the pool.
class PreparedSymbols {
public:
    static PreparedSymbols& shared()
    {
        // Never destroyed: workers may still hold it at exit.
        static auto* prepared = new PreparedSymbols;
        return *prepared;
    }

    // One picture on its way. The state leaves queued once, to running by the worker or to
    // calledOff by the other side; both use a compare-and-exchange, so only one can win. The
    // promise is fulfilled only after running, so the image of a job that was called off must not
    // be waited for.
    struct Job {
        enum State { queued, running, calledOff };
        std::atomic<int> state{queued};
        std::promise<QImage> promise;
        std::shared_future<QImage> image = promise.get_future().share();
    };

    // A new job, or none when the picture is asked for already.
    std::shared_ptr<Job> start(const QString& key)
    {
        std::lock_guard lock(mutex_);
        if (std::find(order_.begin(), order_.end(), key) != order_.end())
            return {};
        // Asked for and never painted (the view changed its mind): the oldest make room.
        while (order_.size() >= keptJobs) {
            // A job already running is not stopped: it finishes into its own Job, which the
            // worker's shared_ptr keeps alive, and the result is dropped. The key leaves both
            // containers together, as they must hold the same keys.
            callOff(jobs_[order_.front()]);
            jobs_.erase(order_.front());
            order_.erase(order_.begin());
        }
        auto job = std::make_shared<Job>();
        jobs_.emplace(key, job);
        order_.push_back(key);
        return job;
    }

    // The prepared picture, once; nullopt when there is none or its worker had not started.
    std::optional<QImage> take(const QString& key)
    {
        std::shared_ptr<Job> job;
        {
            std::lock_guard lock(mutex_);
            const auto it = jobs_.find(key);
            if (it == jobs_.end())
                return std::nullopt;
            job = std::move(it->second);
            // Removed at once, so a picture is handed over a single time; from then on
            // QPixmapCache holds it, and start() accepts the key again.
            jobs_.erase(it);
            order_.erase(std::find(order_.begin(), order_.end(), key));
        }
        // If the worker has not begun, the exchange succeeds and the caller draws the picture
        // itself. Otherwise the job is running or done, and get() waits only for this one drawing,
        // with mutex_ already released.
        if (callOff(job))
            return std::nullopt;
        return job->image.get();
    }

private:
    static constexpr std::size_t keptJobs = 32;

    static bool callOff(const std::shared_ptr<Job>& job)
    {
        int expected = Job::queued;
        return job->state.compare_exchange_strong(expected, Job::calledOff);
    }

    std::mutex mutex_;
    std::map<QString, std::shared_ptr<Job>> jobs_;
    std::vector<QString> order_;
};

// Everything the picture depends on: the folder, the name, the size, the colour and the ratio.
QString symbolCacheKey(const std::filesystem::path& folder, std::string_view name, int size, const QColor& color,
                       qreal devicePixelRatio)
{
    // The colour goes in as its 64-bit value with alpha, padded to 16 hex digits, so two opacities
    // of one colour are two pictures. Seventeen significant digits keep different ratios apart:
    // 1.1 is written 1.1000000000000001.
    return QStringLiteral("korvel.symbol:%1:%2:%3:%4:%5")
        .arg(QString::fromStdString(folder.string()))
        .arg(QString::fromUtf8(name.data(), qsizetype(name.size())))
        .arg(size)
        .arg(qulonglong(quint64(color.rgba64())), 16, 16, QLatin1Char('0'))
        .arg(devicePixelRatio, 0, 'g', 17);
}

} // namespace

QPixmap SymbolImage::pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio)
{
    // Views ask for the same symbols on every paint; the pixmap cache (bounded, GUI thread only) keeps them.
    const bool cacheable =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    const std::filesystem::path folder = directory();
    QString key;
    if (cacheable) {
        key = symbolCacheKey(folder, name, size, color, devicePixelRatio);
        QPixmap cached;
        if (QPixmapCache::find(key, &cached))
            return cached;
        // A prepared picture settles the call even when it is null: the null pixmap is returned
        // without a second try and is not cached.
        if (auto ahead = PreparedSymbols::shared().take(key)) {
            QPixmap image = pixmapOf(std::move(*ahead));
            if (!image.isNull())
                QPixmapCache::insert(key, image);
            return image;
        }
    }
    const QByteArray source = symbolSource(name, folder);
    if (source.isEmpty())
        return {};
    QPixmap image = pixmapOf(renderSymbol(source, size, color, devicePixelRatio));
    if (cacheable && !image.isNull())
        QPixmapCache::insert(key, image);
    return image;
}

void SymbolImage::prepare(std::string_view name, int size, const QColor& color, qreal devicePixelRatio)
{
    // Off the GUI thread the request is dropped, as the pixmap cache read below belongs to that
    // thread and pixmap() looks for prepared pictures only there.
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
        return;
    const std::filesystem::path folder = directory();
    const QString key = symbolCacheKey(folder, name, size, color, devicePixelRatio);
    if (QPixmap cached; QPixmapCache::find(key, &cached))
        return;
    auto job = PreparedSymbols::shared().start(key);
    if (!job)
        return;
    // The name is copied into a std::string because the caller's view may be gone when the worker
    // runs. The captured job keeps the promise alive even after take() or start() has removed it
    // from the list.
    QThreadPool::globalInstance()->start([job, name = std::string(name), folder, size, color, devicePixelRatio] {
        int expected = PreparedSymbols::Job::queued;
        if (!job->state.compare_exchange_strong(expected, PreparedSymbols::Job::running))
            return;
        const QByteArray source = symbolSource(name, folder);
        // A value is set even when the source is empty: take() may already be waiting on the
        // future, and would wait for ever without one.
        job->promise.set_value(source.isEmpty() ? QImage() : renderSymbol(source, size, color, devicePixelRatio));
    });
}

QIcon SymbolImage::icon(std::string_view name, int size, const QColor& color)
{
    QIcon result;
    // Size 16 gives pixmaps of 16 and 32 pixels. Each ratio has its own cache key, so a prepare()
    // with the default ratio helps only the first. When neither can be drawn, the icon stays null.
    for (qreal ratio : {1.0, 2.0}) {
        const QPixmap image = pixmap(name, size, color, ratio);
        if (!image.isNull())
            result.addPixmap(image);
    }
    return result;
}

} // namespace korvel::platform
