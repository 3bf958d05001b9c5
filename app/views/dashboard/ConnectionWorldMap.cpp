/*
 * Paints a strip of a world map that repeats sideways, with a marker on the chosen region and a
 * caption below. New inputs retarget the camera and set two tickers, which do no more than ask for
 * repaints: positions are worked out from the clock when the map layer's paint event is caught by
 * the event filter. Drawing the map itself is costly, so WorldPicture has a worker read or draw it
 * at a resize, hands it over at the next paint, keeps it as a pixmap and saves new drawings later.
 * Workers touch only a shared job and the picture cache; the rest belongs to the thread of the
 * widget.
 */
#include "app/views/dashboard/ConnectionWorldMap.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/FrameTicker.h"
#include "platform/ui/MotionGate.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>

namespace korvel {

namespace Projection = ConnectionMapProjection;

namespace {

// Glides are stamped with this clock and read back with it; mixing in another would make the
// camera jump.
Date mapNow()
{
    return Clocks::shared().wallNow();
}

// The map with each stroke's width given in device pixels for a picture of the size. Qt strokes a pen that scales
// through its general stroker, which took most of the map's drawing; a pen that does not scale and is at most one
// pixel wide takes its hairline path, ten times faster, for the same pixels. Wider strokes stay as they are.
std::string withDeviceStrokeWidths(const std::string& svg, QSize size)
{
    // Numbers are read and written without the locale: a decimal comma would break the map.
    const auto number = [&svg](std::size_t at, double& value) {
        // from_chars does not skip leading spaces itself.
        while (at < svg.size() && svg[at] == ' ')
            ++at;
        const auto [end, error] = std::from_chars(svg.data() + at, svg.data() + svg.size(), value);
        return error == std::errc() ? std::size_t(end - svg.data()) : std::string::npos;
    };
    // viewBox="min-x min-y width height"
    const auto box = svg.find("viewBox=\"");
    double boxWidth = 0, ignored = 0;
    // The 9 steps over viewBox=" to the first number. A failed read gives npos, which passes down
    // the chain, and a map without a usable width is returned unchanged.
    std::size_t at = box == std::string::npos ? box : number(box + 9, ignored);
    at = at == std::string::npos ? at : number(at, ignored);
    at = at == std::string::npos ? at : number(at, boxWidth);
    if (at == std::string::npos || !(boxWidth > 0))
        return svg;
    // With a box 1000 wide and a picture 500 wide the scale is 0.5: a stroke of 1.5 becomes 0.7500
    // and is marked as not scaling, while one of 4 would be 2 pixels wide and keeps its text.
    const double scale = size.width() / boxWidth;
    const std::string key = " stroke-width=\"";
    std::string out;
    out.reserve(svg.size() + 128);
    std::size_t from = 0;
    for (auto found = svg.find(key); found != std::string::npos; found = svg.find(key, from)) {
        const auto valueAt = found + key.size();
        const auto end = svg.find('"', valueAt);
        if (end == std::string::npos)
            break;
        double width = 0;
        // True only if the number runs right up to the closing quote, so a value with a unit, such
        // as 2px or 5%, is copied as it stands.
        const bool whole = number(valueAt, width) == end;
        width *= scale;
        // Copies up to and including the opening quote of the value.
        out.append(svg, from, valueAt - from);
        if (whole && width > 0 && width <= 1) {
            char scaled[32];
            const auto written = std::to_chars(scaled, scaled + sizeof scaled, width, std::chars_format::fixed, 4);
            out.append(scaled, written.ptr);
            // No closing quote is written here: the next copy starts at the old one, which then
            // closes the added attribute. That is why from is set to end and not to the character
            // after it.
            out += "\" vector-effect=\"non-scaling-stroke";
        } else {
            out.append(svg, valueAt, end - valueAt);
        }
        from = end;
    }
    out.append(svg, from, std::string::npos);
    return out;
}

// The strip is 20 : 7.
class MapLayer : public QWidget {
public:
    // Paints nothing itself: ConnectionWorldMap filters its events and draws into it. Mouse events
    // pass through to the widget behind.
    MapLayer(QWidget* parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        platform::setAccessibilityHidden(this);
    }
    bool hasHeightForWidth() const override { return true; }
    // A width of 380 gives 380 × 7 / 20 = 133.
    int heightForWidth(int width) const override { return int(std::lround(width * 7.0 / 20.0)); }
    QSize sizeHint() const override { return {380, heightForWidth(380)}; }
};

} // namespace

ConnectionMapMarkerPhase ConnectionMapMarkerPhase::at(Date time, bool allowsMotion, bool isProtected,
                                                      bool isTransitioning)
{
    // The still look: half a pulse, and an arc standing at −45 degrees.
    if (!allowsMotion)
        return {0.5, -45, false};
    // A marker at rest and unprotected is drawn with neither halo nor arc, so it needs no clock.
    if (!isProtected && !isTransitioning)
        return {0, 0, false};
    const double t = time.secondsSinceReferenceDate;
    ConnectionMapMarkerPhase p;
    // Runs smoothly from 0 to 1 and back every 3.6 s: 0 at t = 0, 0.5 at 0.9 s, 1 at 1.8 s.
    p.pulse = (1 - std::cos(2 * std::numbers::pi * t / 3.6)) * 0.5;
    // One turn every 1.8 s, so 0.45 s into a turn gives 90 degrees.
    p.angle = std::fmod(t, 1.8) / 1.8 * 360;
    p.animates = true;
    return p;
}

std::string ConnectionWorldMapCaption::locationLabel(bool isProtected, bool isTransitioning, AppLanguage language)
{
    // A change under way outranks protection here, in the symbol and colour of make, and in
    // paintMarker, so caption and marker agree while a connection is switched.
    const bool vpn = isProtected && !isTransitioning;
    const AppCopy& copy = AppCopy::forLanguage(language);
    return std::string(vpn ? copy.mapVPNLocation : copy.mapSelectedLocation);
}

ConnectionWorldMapCaption ConnectionWorldMapCaption::make(const std::string& location, bool isProtected,
                                                          bool isTransitioning, AppLanguage language)
{
    ConnectionWorldMapCaption c;
    c.systemImage = isTransitioning ? "arrow.triangle.2.circlepath"
                    : isProtected   ? "checkmark.shield.fill"
                                    : "location";
    c.text = locationLabel(isProtected, isTransitioning, language) + " \u00B7 " + location;
    c.color = isProtected && !isTransitioning ? PremiumPalette::brand : PremiumPalette::inkMuted;
    return c;
}

// A picture asked for ahead. The worker takes it from queued to running; at() calls off one still queued. A job
// for a size the map has already left (its layout settling) only reads: drawing it would keep a worker busy for
// nothing.
struct RegionalConnectionMap::WorldPicture::Job {
    enum State { queued, running, calledOff };
    std::atomic<int> state{queued};
    std::atomic<bool> superseded{false};
    // Only a worker that moved the state to running fulfils this. A wait on a job that was called
    // off would not end.
    std::promise<Source> promise;
    // Taken before the job is shared, as a promise gives out its future only once.
    std::future<Source> source = promise.get_future();
};

RegionalConnectionMap::WorldPicture::WorldPicture(std::shared_ptr<const WorldPictureCache> cache)
    : cache_(std::move(cache))
{
}

// Takes all it needs as arguments and touches no member, because it runs on a worker as well as on
// the painting thread. If the file cannot be read the map text stays empty and no error is raised.
RegionalConnectionMap::WorldPicture::Source
RegionalConnectionMap::WorldPicture::readSource(const WorldPictureCache* cache, QSize size)
{
    Source source;
    const auto file = platform::Bundle::main().resourcesDirectory() / "map" / "ConnectionWorldMap.svg";
    if (std::ifstream in(file, std::ios::binary); in)
        source.svg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // What a saved picture was drawn from: the map and the way it is drawn below (bump the tag with the drawing).
    source.digest = crypto::sha256("world-map-drawing-2\n" + source.svg);
    // A null picture here means there is nothing saved to use, and the caller has to draw.
    if (cache)
        source.saved = cache->load(size, source.digest);
    return source;
}

// The map over its opaque fill; only the fill, and not drawn, when the map cannot be read. Any thread.
QImage RegionalConnectionMap::WorldPicture::draw(const std::string& svg, QSize size, bool& drawn)
{
    const std::string hairlined = withDeviceStrokeWidths(svg, size);
    // fromRawData does not copy the bytes, so hairlined must outlive the renderer; it is declared
    // first and so destroyed last.
    QSvgRenderer renderer(QByteArray::fromRawData(hairlined.data(), qsizetype(hairlined.size())));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // Filled before the map is checked, so an unreadable map still gives an opaque picture of the
    // right size.
    image.fill(QColor(234, 242, 239));
    drawn = renderer.isValid();
    if (!drawn)
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The map is stretched over the whole picture; keeping its proportions could leave bare strips
    // where the copies meet.
    renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

void RegionalConnectionMap::WorldPicture::prepare(QSizeF worldSize, qreal ratio)
{
    // Sizes are compared in device pixels. An empty size, the picture in hand and one already
    // asked for start no new job.
    const QSize size = (worldSize * ratio).toSize();
    if (size.isEmpty() || (size == size_ && ratio == ratio_) || size == preparedSize_)
        return;
    if (prepared_) {
        // The flag reaches a job that is running but has not begun to draw; the exchange below
        // stops one still queued. Either the worker or this thread moves a job out of queued,
        // never both.
        prepared_->superseded = true;
        int expected = Job::queued;
        prepared_->state.compare_exchange_strong(expected, Job::calledOff);
    }
    auto job = std::make_shared<Job>();
    preparedSize_ = size;
    prepared_ = job;
    // The worker holds its own references to the job and the cache, so this object may be
    // destroyed while it runs.
    QThreadPool::globalInstance()->start([job, cache = cache_, size] {
        int expected = Job::queued;
        if (!job->state.compare_exchange_strong(expected, Job::running))
            return;
        Source source = readSource(cache.get(), size);
        if (source.saved.isNull() && !job->superseded)
            source.drawn = draw(source.svg, size, source.drew);
        job->promise.set_value(std::move(source));
    });
}

const QPixmap& RegionalConnectionMap::WorldPicture::at(QSizeF worldSize, qreal ratio)
{
    const QSize size = (worldSize * ratio).toSize();
    // The usual case: while size and ratio stay the same, each frame gets the pixmap already made.
    if (size == size_ && ratio == ratio_)
        return pixmap_;
    size_ = size;
    ratio_ = ratio;
    pixmap_ = QPixmap();
    if (size.isEmpty())
        return pixmap_;
    std::optional<Source> ahead;
    if (prepared_) {
        if (preparedSize_ != size)
            prepared_->superseded = true;
        // A job still queued is called off and its work done here at once, rather than waiting for
        // a free worker. One running or finished at this size is waited for and taken. One for
        // another size is left to end by itself.
        int expected = Job::queued;
        const bool calledOff = prepared_->state.compare_exchange_strong(expected, Job::calledOff);
        if (!calledOff && preparedSize_ == size)
            ahead = prepared_->source.get();
    }
    // From here no job is pending, so a later prepare can ask for the same size again.
    prepared_.reset();
    preparedSize_ = {};
    Source source = ahead ? std::move(*ahead) : readSource(cache_.get(), size);
    // Kept for saveInBackground, which files the drawings under this digest.
    source_ = source.digest;
    QImage image = std::move(source.saved);
    if (image.isNull()) {
        if (source.drawn.isNull())
            source.drawn = draw(source.svg, size, source.drew);
        image = std::move(source.drawn);
        // Drawn over an opaque fill, so every pixel is opaque. Said before the drawing is shared with the list kept
        // for saving: shared, the pixmap would scan it for alpha and copy it to change its format itself.
        if (image.format() == QImage::Format_ARGB32_Premultiplied)
            image.reinterpretAsFormat(QImage::Format_RGB32);
        // A map that could not be read is not kept: the next launch tries again.
        if (source.drew && cache_ && !cache_->folder().empty()) {
            // Keeps one drawing for each size, the newest; beyond keptPictures the oldest is
            // dropped.
            std::erase_if(unsaved_, [&](const QImage& drawn) { return drawn.size() == size; });
            unsaved_.push_back(image);
            if (unsaved_.size() > WorldPictureCache::keptPictures)
                unsaved_.erase(unsaved_.begin());
        }
    }
    // A saved picture is opaque too: said up front, the pixmap skips scanning for alpha.
    if (image.format() == QImage::Format_ARGB32_Premultiplied && image.isDetached())
        image.reinterpretAsFormat(QImage::Format_RGB32);
    pixmap_ = QPixmap::fromImage(std::move(image));
    // Tells Qt that the pixmap holds device pixels, in line with the size worked out above.
    pixmap_.setDevicePixelRatio(ratio);
    return pixmap_;
}

void RegionalConnectionMap::WorldPicture::saveInBackground()
{
    if (!cache_ || unsaved_.empty())
        return;
    // The exchange leaves the list empty, so these pictures are not handed out for saving twice.
    // The worker has its own copies, which share their pixels with the originals.
    QThreadPool::globalInstance()->start([cache = cache_, images = std::exchange(unsaved_, {}), source = source_] {
        for (const QImage& image : images)
            cache->save(image, source);
    });
}

// The copy the camera is in and its two neighbours, so the strip stays covered as the camera
// crosses an edge. A camera at 1.3 gives 0, 1, 2 and one at −0.2 gives −2, −1, 0; without floor,
// the cast would round −0.2 to 0.
std::array<int, 3> RegionalConnectionMap::copies(QPointF camera)
{
    const int n = int(std::floor(camera.x()));
    return {n - 1, n, n + 1};
}

void RegionalConnectionMap::paint(QPainter& painter, QSizeF size, QPointF camera, VPNRegionCode region,
                                  bool isProtected, bool isTransitioning, const ConnectionMapMarkerPhase& marker,
                                  WorldPicture& picture)
{
    painter.save();
    // The copies reach past the strip on both sides.
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    const QSizeF world = Projection::worldSize(size);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap& image = picture.at(world, ratio);
    for (int k : copies(camera)) {
        const QPointF origin = Projection::tileOrigin(k, camera, size);
        // The target is in painter units, the source in the pixels of the picture.
        if (!image.isNull())
            painter.drawPixmap(QRectF(origin, world), image, QRectF(QPointF(0, 0), QSizeF(image.size())));
    }
    // One marker is drawn for all three copies, after them so that it lies on top.
    const QPointF at = Projection::point(Projection::anchor(region), camera, size);
    paintMarker(painter, at, isProtected, isTransitioning, marker);
    painter.restore();
}

void RegionalConnectionMap::paintMarker(QPainter& painter, QPointF c, bool isProtected, bool isTransitioning,
                                        const ConnectionMapMarkerPhase& phase)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor teal = PremiumPalette::brand.qColor();
    if (isProtected && !isTransitioning) {
        // The pulse moves the scale between 0.9 and 1.02, a radius of 21.6 to 24.48. The still
        // values, 0.96 and 0.9, are those of a pulse of 0.5, so the halo stands at its middle
        // size.
        const double scale = phase.animates ? 0.9 + 0.12 * phase.pulse : 0.96;
        const double opacity = phase.animates ? 0.8 + 0.2 * phase.pulse : 0.9;
        const double radius = 24 * scale;
        QRadialGradient halo(c, radius);
        // The glow begins 3 units from the centre: 3 / 24 = 0.125 of the radius. The second stop
        // lies halfway from there to the rim, at 0.5625.
        halo.setColorAt(3.0 / 24, PremiumPalette::brand.withOpacity(0.25).qColor());
        halo.setColorAt(3.0 / 24 + (1 - 3.0 / 24) / 2, PremiumPalette::brandLight.withOpacity(0.12).qColor());
        halo.setColorAt(1, QColor(0, 0, 0, 0));
        painter.setOpacity(opacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(c, radius, radius);
        // The discs below are drawn at full opacity.
        painter.setOpacity(1);
    }
    if (isTransitioning) {
        const QRectF ring(c.x() - 12, c.y() - 12, 24, 24);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(PremiumPalette::brand.withOpacity(0.14).qColor(), 1.5));
        painter.drawEllipse(ring);
        // drawArc counts in sixteenths of a degree, positive being counter-clockwise, hence the
        // minus signs. An angle of 90 starts at −1440, and the span is −1613, about 100.8 degrees
        // clockwise.
        painter.setPen(QPen(teal, 1.5, Qt::SolidLine, Qt::RoundCap));
        // From three o'clock, 28 % of the ring, turned clockwise by the angle.
        painter.drawArc(ring.adjusted(0.75, 0.75, -0.75, -0.75), int(std::lround(-phase.angle * 16)),
                        int(std::lround(-0.28 * 360 * 16)));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // A white disc of radius 8 sets the marker off from the map. The teal ring at radius 4 with a
    // pen of 2 covers 3 to 5, so with the inner disc teal the two make one solid dot, and with it
    // white a centre of radius 3 stays open.
    painter.drawEllipse(c, 8, 8);
    painter.setBrush(isProtected && !isTransitioning ? teal : QColor(Qt::white));
    painter.drawEllipse(c, 5, 5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(teal, 2));
    painter.drawEllipse(c, 4, 4);
    painter.restore();
}

ConnectionWorldMap::ConnectionWorldMap(ConnectionWorldMapInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), gate_(new platform::MotionGate(this)),
      camera_(Projection::anchor(inputs_.region)), map_(new MapLayer(this)),
      glideTicker_(new platform::FrameTicker(1.0 / 30, this)), markerTicker_(new platform::FrameTicker(1.0 / 15, this)),
      glideEnd_(new QTimer(this)), saveLater_(new QTimer(this)),
      picture_(std::make_shared<const WorldPictureCache>(WorldPictureCache::defaultFolder()))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(8);
    stack->addWidget(map_);
    const auto text = ConnectionWorldMapCaption::make(inputs_.location, inputs_.isProtected, inputs_.isTransitioning,
                                                      appLanguage::current());
    caption_ = new ConnectionSymbolLabel(text.systemImage, text.text,
                                         premiumFont(platform::TextStyle::caption, platform::FontWeight::medium),
                                         text.color, Qt::AlignHCenter, this);
    stack->addWidget(caption_);
    // Gives this class the paint and resize events of the map layer.
    map_->installEventFilter(this);
    glideEnd_->setSingleShot(true);
    // Qt's default timers may fire some percent early or late, which would cut the glide short or
    // leave it standing.
    glideEnd_->setTimerType(Qt::PreciseTimer);
    connect(glideEnd_, &QTimer::timeout, this, [this] {
        // Only the glide this timer waited for ends; a newer one stays.
        if (motion_ && glideEndKey_ && motion_->startedAt == *glideEndKey_)
            motion_.reset();
        glideEndKey_.reset();
        // With the glide gone its ticker stops and the marker's may take over; the update after it
        // paints the camera at rest once more.
        updateTickers();
        map_->update();
    });
    // Pictures drawn here are written for later launches a second after the first of them, together (a window
    // being resized writes at most once a second).
    saveLater_->setSingleShot(true);
    saveLater_->setInterval(1000);
    connect(saveLater_, &QTimer::timeout, this, [this] { picture_.saveInBackground(); });
    connect(glideTicker_, &platform::FrameTicker::tick, map_, qOverload<>(&QWidget::update));
    connect(markerTicker_, &platform::FrameTicker::tick, map_, qOverload<>(&QWidget::update));
    connect(gate_, &platform::MotionGate::changed, this, &ConnectionWorldMap::motionChanged);
    allowedMotion_ = allowsMotion();
}

// Low-power mode stills the map just as reduced motion does.
bool ConnectionWorldMap::allowsMotion() const
{
    return gate_->allowsMotion() && !gate_->lowPowerMode();
}

void ConnectionWorldMap::setInputs(ConnectionWorldMapInputs inputs)
{
    // Compared before the move below overwrites the old region. The camera is retargeted after it,
    // because retargetCamera reads the new one from inputs_.
    const bool regionChanged = inputs.region != inputs_.region;
    inputs_ = std::move(inputs);
    if (regionChanged)
        retargetCamera(allowsMotion());
    updateCaption();
    // Needed even when the region stays the same: a change of protection alone can start or stop
    // the marker.
    updateTickers();
    map_->update();
}

void ConnectionWorldMap::updateCaption()
{
    const auto text = ConnectionWorldMapCaption::make(inputs_.location, inputs_.isProtected, inputs_.isTransitioning,
                                                      appLanguage::current());
    caption_->setContent(text.systemImage, text.text, text.color);
}

// camera_ is what shows once motion_ is empty, so both are taken from one result and a glide can
// be dropped at any moment.
void ConnectionWorldMap::retargetCamera(bool animated)
{
    const auto result = Projection::retargetCamera(camera_, motion_, inputs_.region, animated, mapNow());
    camera_ = result.camera;
    motion_ = result.motion;
    // The glide-ending timer is keyed by the glide's start.
    const std::optional<Date> key = motion_ ? std::optional<Date>(motion_->startedAt) : std::nullopt;
    // A glide that goes on with the same start keeps its running timer; restarting it would end
    // the glide late.
    if (key != glideEndKey_) {
        glideEnd_->stop();
        glideEndKey_ = key;
        if (key)
            glideEnd_->start(int(std::lround(Projection::glideDuration * 1000)));
    }
    updateTickers();
    map_->update();
}

void ConnectionWorldMap::motionChanged()
{
    const bool allowed = allowsMotion();
    if (gate_->isVisible() && !wasVisible_) {
        // Coming on screen snaps to the region, whatever an earlier appearance left.
        wasVisible_ = true;
        // Recorded here as well, so that the next change is compared with the present state and
        // not with that of an earlier appearance.
        allowedMotion_ = allowed;
        retargetCamera(false);
        return;
    }
    wasVisible_ = gate_->isVisible();
    if (allowed != allowedMotion_) {
        allowedMotion_ = allowed;
        // Motion stopping ends any glide at its destination.
        if (!allowed)
            retargetCamera(false);
    }
    // Also the way back: when motion is allowed again, the marker's ticker starts here.
    updateTickers();
}

bool ConnectionWorldMap::isGliding() const
{
    return glideTicker_->isRunning();
}

bool ConnectionWorldMap::isMarkerAnimating() const
{
    return markerTicker_->isRunning();
}

QPointF ConnectionWorldMap::cameraShown() const
{
    // Asks for permission on each call, so the camera stands still as soon as motion is forbidden,
    // even if the glide has not been cleared yet.
    if (motion_ && allowsMotion())
        return motion_->camera(mapNow());
    return camera_;
}

void ConnectionWorldMap::updateTickers()
{
    const bool motion = allowsMotion();
    // Set first, because the marker's ticker below depends on whether this one runs.
    glideTicker_->setRunning(motion && motion_.has_value());
    // While the glide redraws every frame the marker needs no clock of its own.
    const bool markerMoves =
        ConnectionMapMarkerPhase::at(mapNow(), motion, inputs_.isProtected, inputs_.isTransitioning).animates;
    markerTicker_->setRunning(markerMoves && !glideTicker_->isRunning());
}

bool ConnectionWorldMap::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == map_ && event->type() == QEvent::Paint) {
        // A painter may be opened on the layer only during its paint event, which is where the
        // filter is called. Returning true keeps the layer's own paintEvent from running.
        QPainter painter(map_);
        paintMap(painter);
        return true;
    }
    // Starts the picture before the paint that follows the resize asks for it. The event then goes
    // on as usual.
    if (watched == map_ && event->type() == QEvent::Resize)
        picture_.prepare(Projection::worldSize(QSizeF(map_->size())), map_->devicePixelRatioF());
    return QWidget::eventFilter(watched, event);
}

void ConnectionWorldMap::paintMap(QPainter& target)
{
    const QSizeF size(map_->size());
    const qreal ratio = map_->devicePixelRatioF();
    // The strip is composed off screen because the fade below wipes out what it covers; painted
    // straight into the window it would take the background with it.
    QImage layer((size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // A layer without any area yields a null image, which cannot be painted on.
    if (layer.isNull())
        return;
    layer.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels.
    layer.fill(Qt::transparent);
    {
        // The braces end this painter before the layer is drawn to the target.
        QPainter painter(&layer);
        const auto marker =
            ConnectionMapMarkerPhase::at(mapNow(), allowsMotion(), inputs_.isProtected, inputs_.isTransitioning);
        RegionalConnectionMap::paint(painter, size, cameraShown(), inputs_.region, inputs_.isProtected,
                                     inputs_.isTransitioning, marker, picture_);
        // Both ends fade out over 8 % of the width.
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        // The blend mode multiplies what is drawn by the alpha of the mask. On a strip 400 wide
        // each fade is 32 wide, and the map is at about half strength 16 from the edge.
        QLinearGradient mask(QPointF(0, 0), QPointF(size.width(), 0));
        mask.setColorAt(0, QColor(0, 0, 0, 0));
        mask.setColorAt(0.08, QColor(0, 0, 0, 255));
        mask.setColorAt(0.92, QColor(0, 0, 0, 255));
        mask.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillRect(QRectF(QPointF(0, 0), size), mask);
    }
    target.drawImage(QPointF(0, 0), layer);
    // Only an idle timer is started: restarting it at each frame would put off the save for as
    // long as frames keep coming.
    if (picture_.needsSaving() && !saveLater_->isActive())
        saveLater_->start();
}

} // namespace korvel
