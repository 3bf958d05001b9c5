#include "app/shell/TrayPanelView.h"
#include "app/style/PremiumButton.h"
#include "tests/e2e/WindowJourney.h"
#include "tools/world/FarSide.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// In Japanese, on virtual time: connected from the dashboard, the tray panel's "5分停止" takes the tunnel down
// and revokes its lease, five virtual minutes later it connects again by itself; the panel disconnects, and with
// the main window closed its quick connect brings the tunnel up again without opening the window.
TEST_F(WindowJourneyTest, APauseFromTheTrayEndsByItselfAndTheTrayConnectsWithTheWindowClosed)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(launch("ja"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "接続"; }, 60s)) << primaryActionTitle();
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    const auto first = world->tunnels().leases().at(0);

    auto panelView = [&] {
        app->panel()->rebuild();
        return app->panel()->view();
    };
    auto row = [&](const QString& title) -> TrayActionButton* {
        for (auto* candidate : panelView()->rows())
            if (candidate->text() == title)
                return candidate;
        return nullptr;
    };
    // As a person would: the primary button is clicked once it takes clicks (a command in flight disables it).
    auto clickPrimary = [&] {
        ASSERT_TRUE(waitFor([&] { return panelView()->primaryButton()->isEnabled(); }, 30s))
            << panelView()->primaryButton()->text().toStdString();
        panelView()->primaryButton()->click();
    };
    app->panel()->show();
    EXPECT_EQ(panelView()->statusText().toStdString(), "保護されています");
    ASSERT_NE(row("5分停止"), nullptr);
    ASSERT_TRUE(row("5分停止")->isActionEnabled());
    row("5分停止")->click();
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::paused); }, 30s));
    EXPECT_TRUE(waitFor([&] { return world->tunnels().lease(first.sessionId)->revoked; }));
    EXPECT_TRUE(world->exit("tokyo")->clients().empty());
    EXPECT_NE(panelView()->statusText().toStdString(), "保護されています");

    // Five minutes later, on virtual time, the pause ends and a new lease connects.
    manualClocks->clocks().advance(5min);
    ASSERT_TRUE(waitFor([&] { return connectionKind() == Kind::connected; }, 90s)) << heroStatus();
    ASSERT_EQ(world->tunnels().leases().size(), 2u);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "after the pause"));
    EXPECT_EQ(panelView()->statusText().toStdString(), "保護されています");

    // The panel's button disconnects.
    ASSERT_NO_FATAL_FAILURE(clickPrimary());
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s));
    ASSERT_TRUE(waitFor([&] { return panelView()->primaryButton()->text() == "クイック接続"; }))
        << panelView()->primaryButton()->text().toStdString();

    // The window closed, the tray's quick connect connects and leaves the window closed.
    app->mainWindow()->close();
    drainEventLoop();
    ASSERT_FALSE(app->mainWindow()->isVisible());
    app->panel()->show();
    ASSERT_NO_FATAL_FAILURE(clickPrimary());
    ASSERT_TRUE(waitFor([&] { return connectionKind() == Kind::connected; }, 90s));
    EXPECT_FALSE(app->mainWindow()->isVisible());
    EXPECT_EQ(world->tunnels().leases().size(), 3u);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "from the tray"));
    EXPECT_EQ(panelView()->statusText().toStdString(), "保護されています");

    ASSERT_NO_FATAL_FAILURE(clickPrimary());
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s));
}

} // namespace
} // namespace korvel::e2e
