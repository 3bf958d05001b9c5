#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroView.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/vpn/VPNController.h"
#include "tests/e2e/WindowJourney.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>

#include <functional>
#include <iostream>
#include <optional>
#include <set>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// What the main window showed, taken at its paints: the first paint after it was armed, every text it showed
// empty while painting, and every place a watched control was painted at.
class PaintWatch : public QObject {
public:
    struct Frame {
        std::string title;
        std::string status;
        std::string notice;
        bool noticeShown = false;
        int listTop = 0;
    };

    PaintWatch(QWidget& window, std::function<Frame()> sample) : window_(window), sample_(std::move(sample))
    {
        QApplication::instance()->installEventFilter(this);
    }

    void arm()
    {
        armed = true;
        first.reset();
        firstAfterMilliseconds = -1;
        listTops.clear();
        clock.start();
    }

    bool armed = false;
    std::optional<Frame> first;
    qint64 firstAfterMilliseconds = -1;
    std::set<int> listTops;
    std::vector<std::string> empty;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType() ||
            static_cast<QWidget*>(watched)->window() != &window_)
            return false;
        const Frame frame = sample_();
        if (armed && !first) {
            first = frame;
            firstAfterMilliseconds = clock.isValid() ? clock.elapsed() : -1;
        }
        listTops.insert(frame.listTop);
        if (frame.title.empty())
            empty.push_back("the power button's title");
        if (frame.status.empty())
            empty.push_back("the status line");
        return false;
    }

private:
    QWidget& window_;
    std::function<Frame()> sample_;
};

// Arms the watch once the control's click has been handled: a button paints itself pressed and released before
// its click runs, which is not the window's answer.
void armOnClick(const std::string& identifier, PaintWatch& watch)
{
    QAbstractButton* button = nullptr;
    for (auto* top : QApplication::topLevelWidgets())
        for (auto* found : top->findChildren<QAbstractButton*>(QString::fromStdString(identifier)))
            if (found->isVisibleTo(top))
                button = found;
    ASSERT_NE(button, nullptr) << identifier;
    QObject::connect(
        button, &QAbstractButton::clicked, &watch, [&watch] { watch.arm(); }, Qt::SingleShotConnection);
}

// A connect and a region switch answer their click in the next frame the window paints: the power button's title
// and the switch's notice say what runs, the list of regions stays where it is through the whole switch, and
// neither the title nor the status line is painted empty in any state between.
TEST_F(WindowJourneyTest, AConnectAndARegionSwitchShowWhatRunsInTheNextFrame)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    // The data-use answer first, so the next connect is the button's click alone.
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();

    auto* dashboard = app->mainWindow()->findChild<ConnectionDashboardView*>();
    ASSERT_TRUE(dashboard && dashboard->hero());
    const auto sample = [&] {
        PaintWatch::Frame frame;
        if (ConnectionHeroView* hero = dashboard->hero()) {
            frame.title = hero->primaryAction()->titleLabel()->text().toStdString();
            frame.status = hero->statusLine()->text();
        }
        if (QWidget* row = find("location-switch-notice")) {
            frame.noticeShown = true;
            for (QLabel* label : row->findChildren<QLabel*>())
                if (label->isVisibleTo(row) && !label->text().isEmpty())
                    frame.notice = label->text().toStdString();
        }
        if (QWidget* card = find("location-region-tokyo"))
            frame.listTop = card->mapTo(app->mainWindow(), QPoint(0, 0)).y();
        return frame;
    };
    PaintWatch watch(*app->mainWindow(), sample);

    ASSERT_NO_FATAL_FAILURE(armOnClick("connection-primary-action", watch));
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(watch.first) << "no frame after the click";
    EXPECT_EQ(watch.first->title, "Securing your connection") << "the frame after the click";
    std::cout << "connect: the first frame " << watch.firstAfterMilliseconds << " ms after the click" << std::endl;
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::connected); }, 90s)) << heroStatus();

    clickTab(AppTab::locations);
    ASSERT_TRUE(waitFor([&] { return find("location-region-tokyo") && find("location-region-singapore"); }));
    drainEventLoop();
    ASSERT_NO_FATAL_FAILURE(armOnClick("location-region-singapore", watch));
    ASSERT_NO_FATAL_FAILURE(click("location-region-singapore"));
    ASSERT_TRUE(watch.first) << "no frame after the click";
    EXPECT_TRUE(watch.first->noticeShown) << "the frame after the click";
    EXPECT_EQ(watch.first->notice, "Switching location…") << "the frame after the click";
    std::cout << "switch: the first frame " << watch.firstAfterMilliseconds << " ms after the click" << std::endl;
    ASSERT_TRUE(waitFor(
        [&] {
            return settledIn(Kind::connected) && runtime->vpn().activeRegion() &&
                   rawValue(runtime->vpn().activeRegion()->id) == "singapore";
        },
        90s))
        << heroStatus();
    drainEventLoop();
    EXPECT_EQ(watch.listTops.size(), 1u) << "the list moved through the switch: " << [&] {
        std::string tops;
        for (int top : watch.listTops)
            tops += std::to_string(top) + " ";
        return tops;
    }();
    EXPECT_TRUE(watch.empty.empty()) << watch.empty.size() << " frames painted with an empty text, the first "
                                     << (watch.empty.empty() ? "" : watch.empty.front());
}

} // namespace
} // namespace korvel::e2e
