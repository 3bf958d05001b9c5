// The connection screen's drawing costs and its quiet when hidden. Paint times are reported as a ratio to a
// baseline measured in the same run (filling an image of the same size), so machines compare.

#include "app/copy/AppLanguage.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/dashboard/ConnectionWorldMap.h"
#include "app/views/dashboard/WorldPictureCache.h"
#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/power/LowPowerMode.h"
#include "platform/process/SecureFile.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/ui/FrameTicker.h"
#include "platform/ui/ReduceMotion.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

// The application object and the built bundle's resources (the world picture, flags, symbols).
void ensureApplication()
{
    static std::unique_ptr<QApplication> app;
    if (app)
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "korvel_bench";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>());
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path()));
    platform::LowPowerMode::setSystem(std::make_shared<platform::FixedLowPowerMode>(false));
    platform::ReduceMotion::shared().setOverride(false);
}

// Seconds per fill of an image of the size, the baseline of the paint ratios.
double baselineSeconds(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    constexpr int rounds = 400;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        image.fill(QColor(i % 255, 120, 100));
        benchmark::DoNotOptimize(image.constBits());
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

template <class Paint> void measurePaint(benchmark::State& state, QSize size, Paint paint)
{
    const double baseline = baselineSeconds(size);
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    double spent = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        target.fill(Qt::white);
        const auto start = Clock::now();
        QPainter painter(&target);
        paint(painter, frames);
        painter.end();
        spent += std::chrono::duration<double>(Clock::now() - start).count();
        ++frames;
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["ratioToBaseline"] = frames ? (spent / double(frames)) / baseline : 0;
}

void BM_RadarFrame(benchmark::State& state)
{
    ensureApplication();
    ConnectionRadarHorizon radar;
    radar.setLook(0.5); // both looks drawn, as during the protection cross-fade
    const QSize size(420, 204);
    measurePaint(state, size, [&](QPainter& painter, std::int64_t frame) {
        radar.paintFrame(painter, QSizeF(size), double(frame % 96) / 96.0);
    });
}
BENCHMARK(BM_RadarFrame);

void BM_MapFrame(benchmark::State& state)
{
    ensureApplication();
    RegionalConnectionMap::WorldPicture picture;
    const QSize size(380, 133);
    const QPointF from = ConnectionMapProjection::anchor(VPNRegionCode::tokyo);
    const QPointF to(ConnectionMapProjection::anchor(VPNRegionCode::losAngeles).x() + 1,
                     ConnectionMapProjection::anchor(VPNRegionCode::losAngeles).y());
    measurePaint(state, size, [&](QPainter& painter, std::int64_t frame) {
        const double t = double(frame % 24) / 24.0;
        const QPointF camera = from + (to - from) * t;
        RegionalConnectionMap::paint(painter, QSizeF(size), camera, VPNRegionCode::losAngeles, false, true,
                                     ConnectionMapMarkerPhase{0.3, 120, true}, picture);
    });
}
BENCHMARK(BM_MapFrame);

// Reading back a saved world picture of a full-width window (3.1 view widths), as a relaunch's first frame
// does, against reading the same file into fresh memory faulted in page by page (what a new process's buffer
// is; a loop reusing one buffer would hide that cost).
void BM_WorldPictureCacheLoad(benchmark::State& state)
{
    ensureApplication();
    const QSize size(1612, 650);
    const auto folder = std::filesystem::temp_directory_path() / ("korvel-bench-map-" + std::to_string(::getpid()));
    const WorldPictureCache cache(folder);
    const auto source = crypto::sha256(std::string("bench"));
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(234, 242, 239));
    if (cache.save(picture, source) != 0) {
        state.SkipWithError("cannot save the picture");
        return;
    }
    std::filesystem::path file;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        file = entry.path();
    const auto bytes = std::size_t(std::filesystem::file_size(file));
    const auto copyStart = Clock::now();
    constexpr int copies = 50;
    for (int i = 0; i < copies; ++i) {
        void* fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED || platform::SecureFile::readExactly(file, fresh, bytes, true) != 0) {
            state.SkipWithError("cannot read the picture");
            return;
        }
        benchmark::DoNotOptimize(fresh);
        ::munmap(fresh, bytes);
    }
    const double baseline = std::chrono::duration<double>(Clock::now() - copyStart).count() / copies;
    double spent = 0;
    std::int64_t loads = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        QPixmap pixmap = QPixmap::fromImage(cache.load(size, source));
        spent += std::chrono::duration<double>(Clock::now() - start).count();
        ++loads;
        if (pixmap.isNull())
            state.SkipWithError("the saved picture was not read back");
        benchmark::DoNotOptimize(pixmap);
    }
    state.counters["ratioToBaseline"] = loads ? (spent / double(loads)) / baseline : 0;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WorldPictureCacheLoad)->Unit(benchmark::kMicrosecond);

// A backend frozen in the connecting state, so every animation of the screen would run while it is shown.
class ConnectingBackend : public ConnectionDashboardBackend {
public:
    ConnectionDashboardInputs inputs() const override
    {
        ConnectionDashboardInputs in;
        in.state = ConnectionState::connecting();
        in.selectedRegion = VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy);
        in.regionCatalogState = RegionCatalogState::available;
        in.hasAcceptedDataUseDisclosure = true;
        in.accountId = "a";
        return in;
    }
    void acceptDataUseDisclosure() override {}
    Task<void> refreshAccountState() override { co_return; }
    Task<bool> connectIfIdle() override { co_return false; }
    void disconnect() override {}
    void stopForeignBlocking() override {}
};

class TimerEventCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

// Timer events the whole process receives per second of real time with the dashboard in a window that is
// visible (arg 1) or hidden (arg 0). Hidden should be zero.
void BM_DashboardTimerWakeUps(benchmark::State& state)
{
    ensureApplication();
    const bool visible = state.range(0) != 0;
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    auto* dashboard = new ConnectionDashboardView(std::make_shared<ConnectingBackend>(), {});
    layout->addWidget(dashboard);
    window->resize(560, 720);
    window->show();
    QCoreApplication::processEvents();
    if (!visible)
        window->hide();
    QCoreApplication::processEvents();
    TimerEventCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        seconds += double(elapsed.elapsed()) / 1000.0;
        state.SetIterationTime(double(elapsed.elapsed()) / 1000.0);
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
    state.counters["timerWakeUpsPerSecond"] = seconds > 0 ? counter.count / seconds : 0;
    state.counters["runningTickers"] = platform::FrameTicker::runningCount();
}
BENCHMARK(BM_DashboardTimerWakeUps)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime();

} // namespace
