#include "app/vpn/VPNController.h"
#include "platform/keychain/FileKeychain.h"
#include "tests/e2e/WindowJourney.h"

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// What a round may leave behind: the window's widgets by class, and the keychains' files (the application's and
// the host's) by folder.
struct Holdings {
    std::map<std::string, int> widgets;
    std::map<std::string, int> keychainFiles;
    bool operator==(const Holdings&) const = default;
};

std::string describe(const std::map<std::string, int>& counts)
{
    std::ostringstream out;
    int total = 0;
    for (const auto& [name, count] : counts) {
        out << name << " " << count << "; ";
        total += count;
    }
    out << "in all " << total;
    return out.str();
}

// Twenty rounds of a connect, a region switch from the locations tab and a disconnect through the window: from
// the end of the first round on, the window holds the same widgets and the keychains the same files.
//
// A session that ends leaves its key and journal records (the application's and the host's) until its
// revocation is confirmed and the host's copy purged, which goes through the running tunnel: the next connected
// moment without a command in flight clears them. Each round gives the tunnel that moment (on virtual time, so
// the revocation's waits pass at once) before the next click; a quicker hand piles the records up until then.
TEST_F(WindowJourneyTest, RoundsOfConnectSwitchAndDisconnectLeaveNothingBehind)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    const auto holdings = [&] {
        // Widgets a screen let go of leave with the loop's deferred deletions, as the running loop does it.
        drainEventLoop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Holdings out;
        for (QWidget* widget : QApplication::allWidgets())
            ++out.widgets[widget->metaObject()->className()];
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder->path()))
            if (entry.is_regular_file() && entry.path().string().find("keychain") != std::string::npos) {
                // An item by its service and account, anything else by its name.
                std::ifstream file(entry.path(), std::ios::binary);
                const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                const auto item = platform::FileKeychain::decodeItem(content);
                // One session's items count as another's: their names differ by the session's hash only.
                static const std::regex hash("[0-9a-f]{64}");
                const std::string name =
                    item ? std::regex_replace(item->attributes.service + " " + item->attributes.account, hash, "*")
                         : entry.path().filename().string();
                ++out.keychainFiles[std::filesystem::relative(entry.path().parent_path(), folder->path()).string() +
                                    ": " + name];
            }
        return out;
    };
    // Sessions whose revocation the application has not finished.
    const auto revocationsPending = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(home / "keychain")) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto item = platform::FileKeychain::decodeItem(content);
            if (item && item->attributes.account.starts_with("revoke-"))
                return true;
        }
        return false;
    };
    const auto settledConnectedIn = [&](const std::string& region) {
        return settledIn(Kind::connected) && runtime->vpn().activeRegion() &&
               rawValue(runtime->vpn().activeRegion()->id) == region && !revocationsPending();
    };
    const auto activeRegion = [&] {
        const auto region = runtime->vpn().activeRegion();
        return region ? std::string(rawValue(region->id)) : std::string();
    };
    std::optional<Holdings> afterFirst;
    std::string from = "tokyo";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        if (round == 0)
            ASSERT_NO_FATAL_FAILURE(connectFromDashboard());
        else
            ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
        ASSERT_TRUE(waitFor([&] { return settledConnectedIn(from); }, 90s))
            << heroStatus() << " in " << activeRegion() << (revocationsPending() ? ", revocations pending" : "");

        const std::string to = from == "tokyo" ? "singapore" : "tokyo";
        clickTab(AppTab::locations);
        ASSERT_NO_FATAL_FAILURE(click("location-region-" + to));
        ASSERT_TRUE(waitFor([&] { return settledConnectedIn(to); }, 90s))
            << heroStatus() << " in " << activeRegion() << (revocationsPending() ? ", revocations pending" : "");
        clickTab(AppTab::connect);
        ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Disconnect"; })) << primaryActionTitle();

        ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
        ASSERT_TRUE(waitFor([&] { return settledIn(Kind::disconnected); }, 60s)) << heroStatus();
        ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; })) << primaryActionTitle();
        from = to;

        const Holdings now = holdings();
        if (!afterFirst) {
            afterFirst = now;
            continue;
        }
        EXPECT_EQ(describe(now.widgets), describe(afterFirst->widgets)) << "widgets";
        EXPECT_EQ(describe(now.keychainFiles), describe(afterFirst->keychainFiles)) << "keychain files";
        if (now != *afterFirst)
            break;
    }
}

} // namespace
} // namespace korvel::e2e
