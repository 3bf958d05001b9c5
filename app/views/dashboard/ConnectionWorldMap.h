#pragma once

#include "app/copy/AppLanguage.h"
#include "app/views/dashboard/ConnectionMapProjection.h"
#include "app/views/dashboard/WorldPictureCache.h"
#include "platform/ui/Color.h"

#include <QPixmap>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPainter;
class QTimer;

namespace korvel {

namespace platform {
class FrameTicker;
class MotionGate;
} // namespace platform

class ConnectionSymbolLabel;

// The marker's two moving numbers: the halo's breath (0 ... 1) and the arc's angle in degrees.
struct ConnectionMapMarkerPhase {
    double pulse = 0;
    double angle = 0;
    // Whether it changes with time (a timeline at 1/15 s).
    bool animates = false;
    bool operator==(const ConnectionMapMarkerPhase&) const = default;

    static ConnectionMapMarkerPhase at(Date now, bool allowsMotion, bool isProtected, bool isTransitioning);
};

// The caption under the map.
struct ConnectionWorldMapCaption {
    std::string systemImage;
    std::string text;
    platform::Color color;

    static ConnectionWorldMapCaption make(const std::string& location, bool isProtected, bool isTransitioning,
                                          AppLanguage language);
    // "VPN location" while protected and settled, "Selected location" otherwise, in the language.
    static std::string locationLabel(bool isProtected, bool isTransitioning, AppLanguage language);
};

// The repeating world picture around a camera with the marker on the region; painted, not laid out.
class RegionalConnectionMap {
public:
    // The world picture rasterised at one world size; redrawn only when that size changes. With a cache, a size
    // drawn before (also by an earlier launch) is read back instead of drawn.
    class WorldPicture {
    public:
        WorldPicture() = default;
        explicit WorldPicture(std::shared_ptr<const WorldPictureCache> cache);

        const QPixmap& at(QSizeF worldSize, qreal devicePixelRatio);
        // Starts reading the saved picture of that size on a worker thread, or drawing it there when none is
        // saved, for at() to take when it asks for the same size: a map sized before it is painted gets its
        // picture beside the rest of the window's work. A worker that has not started by then is called off and
        // at() does the work itself, so the GUI thread never waits behind other work on the pool.
        void prepare(QSizeF worldSize, qreal devicePixelRatio);
        // Whether pictures were drawn here that are not in the cache yet.
        bool needsSaving() const { return !unsaved_.empty(); }
        // Writes them on a worker thread; the drawing stays usable meanwhile.
        void saveInBackground();

    private:
        // What a picture of a size is drawn from and, when the cache has it, the picture read back; a worker
        // that prepared it also draws what the cache did not have.
        struct Source {
            std::string svg;
            crypto::Sha256Digest digest{};
            QImage saved;
            QImage drawn;
            bool drew = false;
        };
        static Source readSource(const WorldPictureCache* cache, QSize size);
        static QImage draw(const std::string& svg, QSize size, bool& drawn);
        struct Job;

        std::shared_ptr<const WorldPictureCache> cache_;
        QPixmap pixmap_;
        QSize preparedSize_;
        std::shared_ptr<Job> prepared_;
        // The sizes drawn since the last save, the latest last (a few: the cache keeps no more).
        std::vector<QImage> unsaved_;
        crypto::Sha256Digest source_{};
        QSize size_;
        qreal ratio_ = 0;
    };

    static void paint(QPainter& painter, QSizeF size, QPointF camera, VPNRegionCode region, bool isProtected,
                      bool isTransitioning, const ConnectionMapMarkerPhase& marker, WorldPicture& picture);
    // The three copies the map lays out around a camera: ⌊x⌋ − 1, ⌊x⌋, ⌊x⌋ + 1.
    static std::array<int, 3> copies(QPointF camera);
    static void paintMarker(QPainter& painter, QPointF centre, bool isProtected, bool isTransitioning,
                            const ConnectionMapMarkerPhase& phase);
};

struct ConnectionWorldMapInputs {
    VPNRegionCode region = VPNRegionCode::tokyo;
    std::string location;
    bool isProtected = false;
    bool isTransitioning = false;
};

// The strip of world map under the location button: it glides the shorter way round to a new region in 0.8 s
// while motion is allowed (visible, window shown, reduce motion and low-power mode off) and jumps otherwise.
class ConnectionWorldMap : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionWorldMap(ConnectionWorldMapInputs inputs, QWidget* parent = nullptr);

    void setInputs(ConnectionWorldMapInputs inputs);
    const ConnectionWorldMapInputs& inputs() const { return inputs_; }

    bool allowsMotion() const;
    QPointF camera() const { return camera_; }
    const std::optional<ConnectionMapProjection::CameraMotion>& cameraMotion() const { return motion_; }
    // The camera drawn now: the glide's position while one runs with motion allowed, else the camera.
    QPointF cameraShown() const;
    bool isGliding() const;
    bool isMarkerAnimating() const;
    ConnectionSymbolLabel* caption() const { return caption_; }
    QWidget* mapLayer() const { return map_; }

    void retargetCamera(bool animated);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void motionChanged();
    void updateTickers();
    void updateCaption();
    void paintMap(QPainter& painter);

    ConnectionWorldMapInputs inputs_;
    platform::MotionGate* gate_;
    QPointF camera_;
    std::optional<ConnectionMapProjection::CameraMotion> motion_;
    bool allowedMotion_ = false;
    bool wasVisible_ = false;
    QWidget* map_;
    ConnectionSymbolLabel* caption_;
    platform::FrameTicker* glideTicker_;
    platform::FrameTicker* markerTicker_;
    QTimer* glideEnd_;
    QTimer* saveLater_;
    std::optional<Date> glideEndKey_;
    RegionalConnectionMap::WorldPicture picture_;
};

} // namespace korvel
