#pragma once

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>

namespace korvel {

// Brings the main window once to its compact size on the connect tab: 560 points of content width and up to 720
// of height, keeping its top-left corner, when the window can take that size inside the screen's visible area.
// One verified success is remembered in the standard defaults; after it nothing happens again. An invisible
// child of the shell. Main thread.
class MacCompactWindowMigration : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* defaultsKey = "korvelvpn.macCompactWindowMigration.v1.direct";
    static constexpr double compactWidth = 560;
    static constexpr double preferredHeight = 720;
    static constexpr double smallestHeight = 560;

    // What the migration measures of a window, in screen coordinates (y grows downwards).
    struct Geometry {
        QRectF frame;   // the window with its decoration
        QRectF content; // the client area
        QRectF visible; // the visible area of the window's screen
        QSizeF minimumContent;
        QSizeF maximumContent;
        bool canBecomeMain = true;
        bool minimised = false;
        bool fullScreen = false;
        bool onScreen = true;
    };
    struct Plan {
        QSizeF contentSize;
        QRectF frame;
    };
    // The content size to set and the frame it gives, or none when the window must be left alone.
    static std::optional<Plan> plan(const Geometry& geometry);
    // The resize took: the new frame lies in the visible area and the content is within 1 point of the target.
    static bool verified(const Geometry& after, const QSizeF& target);

    explicit MacCompactWindowMigration(QWidget* parent = nullptr);

    void setConnectionTab(bool isConnectionTab);
    bool isConnectionTab() const { return isConnectionTab_; }
    bool requestScheduled() const { return requestScheduled_; }

    // Queues one attempt on the main loop when on the connect tab, not yet migrated and inside a window.
    void scheduleMigrationIfNeeded();

    // The window's measurements; tests replace them.
    static Geometry measure(QWidget& window);

protected:
    bool event(QEvent* event) override;

private:
    void migrateWindowIfNeeded(QWidget& window);

    bool isConnectionTab_ = false;
    bool requestScheduled_ = false;
};

} // namespace korvel
