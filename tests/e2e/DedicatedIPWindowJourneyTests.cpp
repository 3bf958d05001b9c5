#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/views/locations/ExitAddressPanels.h"
#include "tests/e2e/WindowJourney.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tools/world/FarSide.h"

#include <QLabel>
#include <QTextEdit>

#include <algorithm>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

class DedicatedIPWindowJourneyTest : public WindowJourneyTest {
protected:
    DedicatedIPPanel* panel() const { return app->mainWindow()->findChild<DedicatedIPPanel*>(); }

    // What the panel shows now: its labels and texts, one a line.
    std::string panelText() const
    {
        std::string shown;
        auto* card = panel();
        if (!card || !card->isVisible())
            return shown;
        for (auto* label : card->findChildren<QLabel*>())
            if (label->isVisibleTo(card))
                shown += label->text().toStdString() + "\n";
        for (auto* text : card->findChildren<QTextEdit*>())
            if (text->isVisibleTo(card))
                shown += text->toPlainText().toStdString() + "\n";
        return shown;
    }

    // The panel as it stands, drawn in each language into the screenshot folder; the journey's language after.
    // The loop runs before each picture, so each checks that the panel still shows the state it is meant for.
    template <class Shows> void picturePanel(const std::string& state, Shows shows)
    {
        for (const char* tag : {"en", "zh-Hans", "ja"}) {
            defaults->set(preferences::appLanguage.key, std::string(tag));
            panel()->refreshNow();
            drainEventLoop();
            EXPECT_TRUE(shows()) << state << " in " << tag << ":\n" << panelText();
            const auto path = testing::screenshotDirectory() / ("dedicated-ip-panel-" + state + "-" + tag + ".png");
            panel()->grab().save(QString::fromStdString(path.string()), "PNG");
        }
        defaults->set(preferences::appLanguage.key, language);
        panel()->refreshNow();
        drainEventLoop();
    }
};

// In Japanese, on virtual time: the account made at first launch gets the dedicated-IP entitlement (as a purchase
// would give it); on the locations page the person claims a dedicated IP in Tokyo, sees it being prepared and then
// delivered with its address, accepts its privacy disclosure and chooses it, and connects from the dashboard. The
// service issues the dedicated node, whose name is looked up outside the tunnel; the probe and the traffic are
// counted there and at no regional exit. The refreshes after the connect and on the locations page renew the
// address without claiming it again, so the tunnel stays. The disconnect revokes the lease and leaves the machine
// as it was.
TEST_F(DedicatedIPWindowJourneyTest, ADedicatedIPIsClaimedDeliveredChosenAndCarriesTheConnection)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    withDedicatedExit = true;
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(launch("ja"));
    const auto before = machineState();
    const auto& copy = AppCopy::forLanguage(AppLanguage::japanese);
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "接続"; }, 60s)) << primaryActionTitle();
    ASSERT_EQ(world->accounts()->accountCount(), 1u);
    const auto accountId = world->accounts()->accounts().at(0).accountId;
    world->dedicatedIP()->entitle(accountId);
    auto* dedicatedNode = world->dedicatedExit();
    ASSERT_NE(dedicatedNode, nullptr);
    const std::string dedicatedAddress = dedicatedNode->options().endpointAddress;

    // The locations page offers the claim in the selected region.
    clickTab(AppTab::locations);
    ASSERT_NO_FATAL_FAILURE(click("dedicated-ip-claim"));
    ASSERT_TRUE(waitFor([&] { return mentions(panelText(), std::string(copy.dedicatedIPProvisioning)); }))
        << panelText();
    EXPECT_TRUE(mentions(panelText(), std::string(copy.dedicatedIPAssignmentRequestedNotice))) << panelText();
    EXPECT_EQ(world->dedicatedIP()->claimCount(), 1);
    EXPECT_FALSE(mentions(panelText(), dedicatedAddress));

    // The panel looks again as time passes until the service has delivered the address.
    const auto delivered = [&] { return mentions(panelText(), "東京 · " + dedicatedAddress); };
    for (int look = 0; look < 12 && !delivered(); ++look) {
        manualClocks->clocks().advance(5s);
        waitFor(delivered, 2s);
    }
    ASSERT_TRUE(delivered()) << panelText();
    EXPECT_TRUE(mentions(panelText(), std::string(copy.dedicatedIPActive))) << panelText();
    EXPECT_EQ(world->dedicatedIP()->deliveredAddress(accountId), dedicatedAddress);
    // Before it is used, its privacy disclosure stands beside the one way to choose it.
    EXPECT_TRUE(mentions(panelText(), std::string(copy.dedicatedIPPrivacyDisclosure))) << panelText();
    EXPECT_EQ(find("dedicated-ip-use-dedicated"), nullptr);
    ASSERT_NO_FATAL_FAILURE(picturePanel("delivered", [&] {
        return mentions(panelText(), dedicatedAddress) && find("dedicated-ip-accept-and-use") != nullptr;
    }));

    // Chosen, the address is the one in use: the panel offers the way back to a shared location.
    ASSERT_NO_FATAL_FAILURE(click("dedicated-ip-accept-and-use"));
    ASSERT_TRUE(waitFor([&] { return find("dedicated-ip-switch-to-shared") != nullptr; })) << panelText();
    EXPECT_TRUE(mentions(panelText(), "東京 · " + dedicatedAddress)) << panelText();
    EXPECT_FALSE(mentions(panelText(), std::string(copy.dedicatedIPPrivacyDisclosure))) << panelText();
    ASSERT_NO_FATAL_FAILURE(picturePanel("in-use", [&] {
        return mentions(panelText(), dedicatedAddress) && find("dedicated-ip-switch-to-shared") != nullptr;
    }));
    // No operation on the address is still running when the person leaves the page.
    ASSERT_TRUE(waitFor([&] { return panel()->presentation().actionsEnabled; }));

    const int claims = world->dedicatedIP()->claimCount();
    clickTab(AppTab::connect);
    ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
    ASSERT_TRUE(waitFor([&] { return heroStatus() == "保護されています"; })) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "切断"; })) << primaryActionTitle();

    // The configuration was asked for the dedicated egress with this device's credential, and it leads to the
    // dedicated node, named by its own host name.
    const auto asked = world->service().requests("POST", "/v1/tunnel/config");
    ASSERT_EQ(asked.size(), 1u);
    const auto body = parseJson(asked[0].body);
    EXPECT_EQ(body.value("egressMode", std::string()), "dedicated");
    EXPECT_EQ(body.value("preferredRegion", std::string()), "tokyo");
    EXPECT_EQ(body.value("dedicatedIpCredential", std::string()).size(), 43u);
    const auto leases = world->tunnels().leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].egressMode, "dedicated");
    EXPECT_EQ(leases[0].nodeId, world::dedicatedTokyoExit().nodeId);
    EXPECT_EQ(leases[0].accountId, accountId);
    EXPECT_TRUE(mentions(world->internet().nameServer().log(), "query[A] tyo-dip-01.edge.korvelvpn.net"))
        << world->internet().nameServer().log();
    EXPECT_EQ(dedicatedNode->clients().size(), 1u);

    // "Protected" came after the probe went through the tunnel, and the dedicated node answered it.
    const auto connected =
        std::find_if(published.begin(), published.end(), [](const Published& p) { return p.kind == Kind::connected; });
    ASSERT_NE(connected, published.end());
    EXPECT_GE(connected->probeRequests, 1);
    EXPECT_GE(dedicatedNode->probeRequests(), 1);
    auto* tokyo = world->exit("tokyo");
    auto* singapore = world->exit("singapore");
    EXPECT_EQ(tokyo->probeRequests(), 0);
    EXPECT_EQ(singapore->probeRequests(), 0);

    // The account's state is refreshed after the connect: the address this device holds is renewed, not claimed
    // again with a new credential, so the service keeps its tunnel.
    const auto refreshedSinceConnect = [&] {
        const auto all = world->service().requests();
        const auto config = std::find_if(all.begin(), all.end(),
                                         [](const test::RecordedRequest& r) { return r.path == "/v1/tunnel/config"; });
        return std::any_of(config, all.end(),
                           [](const test::RecordedRequest& r) { return r.path == "/v1/private-ip/status"; });
    };
    ASSERT_TRUE(waitFor(refreshedSinceConnect, 30s));
    EXPECT_EQ(world->dedicatedIP()->claimCount(), claims);
    EXPECT_FALSE(world->tunnels().lease(leases[0].sessionId)->revoked);
    EXPECT_EQ(connectionKind(), Kind::connected);

    // Traffic through the tunnel is counted at the dedicated node.
    EXPECT_TRUE(mentions(routeOf(innerHost), "dev korvel")) << routeOf(innerHost);
    const auto transferBefore = dedicatedNode->transfer();
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "through the dedicated IP"));
    EXPECT_EQ(dedicatedNode->lastEchoSource(), leases[0].clientAddress);
    const auto transferAfter = dedicatedNode->transferPast(transferBefore);
    EXPECT_GT(transferAfter.received, transferBefore.received);
    EXPECT_GT(transferAfter.sent, transferBefore.sent);
    EXPECT_EQ(tokyo->echoedDatagrams(), 0);
    EXPECT_EQ(tokyo->transfer().received, 0u);

    // The locations page shows the address in use; looking at it renews the address and keeps the tunnel.
    const auto privateStatusRequests = [&] {
        return world->service().requests("POST", "/v1/private-ip/status").size();
    };
    const auto looked = privateStatusRequests();
    clickTab(AppTab::locations);
    ASSERT_TRUE(waitFor([&] { return find("dedicated-ip-switch-to-shared") != nullptr; })) << panelText();
    EXPECT_TRUE(mentions(panelText(), "東京 · " + dedicatedAddress)) << panelText();
    ASSERT_TRUE(waitFor([&] { return privateStatusRequests() > looked; }, 30s));
    EXPECT_EQ(world->dedicatedIP()->claimCount(), claims);
    EXPECT_FALSE(world->tunnels().lease(leases[0].sessionId)->revoked);
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "after a look at the locations page"));
    clickTab(AppTab::connect);

    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "接続"; })) << primaryActionTitle();
    ASSERT_TRUE(waitFor([&] { return world->tunnels().lease(leases[0].sessionId)->revoked; }));
    EXPECT_TRUE(dedicatedNode->clients().empty());
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
}

} // namespace
} // namespace korvel::e2e
