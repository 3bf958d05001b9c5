#include "platform/defaults/UserDefaults.h"
#include "platform/tunnelhost/KillSwitch.h"
#include "shared/tunnel/TunnelStatusIndex.h"
#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LinkWatch.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// Whenever the application takes a tunnel down to start another at once, the kill switch keeps the machine
// blocked in between: nothing but WireGuard to the server leaves on the physical link while ordinary traffic
// keeps trying.
class KillSwitchJourneyTest : public EndToEndTest {
protected:
    static void expectOnlyWireGuard(const std::multiset<std::string>& sent)
    {
        const std::set<std::string> allowed{"139.162.100.25:51820/17"};
        for (const auto& packet : sent)
            EXPECT_TRUE(allowed.count(packet)) << "left outside the tunnel: " << packet;
    }
};

// The first attempt's tunnel comes up but cannot reach its server; the connect takes it down and tries again,
// and the second attempt connects. From the first tunnel on, nothing leaks.
TEST_F(KillSwitchJourneyTest, NothingLeavesBetweenTheAttemptsOfOneConnect)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto rulesBefore = nftRuleset();
    ASSERT_TRUE(tokyo->setReachable(false));

    Task<bool> connecting = connect();
    auto outcome = std::make_shared<testdetail::Outcome<bool>>();
    auto collector = testdetail::collect(connecting, outcome);
    // The kill switch stands once the first attempt's tunnel runs; from then on everything is watched.
    ASSERT_TRUE(waitFor([&] { return outcome->done || nftRuleset() != rulesBefore; }, 60s));
    ASSERT_FALSE(outcome->done) << controller->state().message;
    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    Chatter chatter(innerHost);
    // The second attempt asks for its own configuration: the server is reachable for it. The first attempt's
    // readiness time passes on virtual time.
    ASSERT_TRUE(waitFor(
        [&] {
            if (tunnelService->configurationRequests() < 2 && hostHasATunnelUpNotStopped())
                manualClocks->clocks().advance(250ms);
            return outcome->done || tunnelService->configurationRequests() >= 2;
        },
        90s));
    ASSERT_TRUE(tokyo->setReachable(true));
    ASSERT_TRUE(waitFor([&] { return outcome->done; }, 90s));
    ASSERT_FALSE(outcome->error);
    EXPECT_TRUE(*outcome->value) << controller->state().message << "\n" << hostLog();
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::connected);
    EXPECT_GT(chatter.stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "tokyo"));
    expectOnlyWireGuard(watch.finishAfterSentinel());
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// A protection change carried to the running tunnel reconnects it: the old tunnel's stop keeps the machine
// blocked until the new one runs.
TEST_F(KillSwitchJourneyTest, NothingLeavesWhileAProtectionChangeReconnects)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto first = tunnelService->leases().at(0);

    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    Chatter chatter(innerHost);
    defaults->set(preferences::trustedWiFi.key, true);
    ProtectionPreferenceApplyResult result = ProtectionPreferenceApplyResult::failed;
    ASSERT_NO_THROW(result = run(controller->applyProtectionSettings(true, region(), regions()), 120s));
    EXPECT_EQ(result, ProtectionPreferenceApplyResult::reconnected) << controller->state().message;
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::connected);
    EXPECT_GT(chatter.stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "tokyo"));
    expectOnlyWireGuard(watch.finishAfterSentinel());
    EXPECT_TRUE(waitFor([&] { return tunnelService->lease(first.sessionId)->revoked; }));
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// The kernel's report of every nftables transaction (nftables' netlink group, joined at construction), reduced to
// whether the kill switch stood after each: the table with its output and forward chains dropping by default. A
// table deleted and made anew in one transaction never stood apart; one deleted in a transaction of its own did.
// The kernel queues each report as the transaction commits, so what was committed before a call is read by it.
class KillSwitchTransactions {
public:
    KillSwitchTransactions()
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
        // Room for every report of a journey: an overflow is told (ENOBUFS) and fails the record.
        const int size = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~KillSwitchTransactions()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool listening() const { return listening_; }
    // Whether the kill switch stood after each transaction committed so far, oldest first; empty when reports
    // were lost.
    std::vector<bool> standing()
    {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == ENOBUFS)
                lost_ = true;
            if (n <= 0)
                break;
            auto length = static_cast<unsigned>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length))
                report(*header);
        }
        return lost_ ? std::vector<bool>() : standing_;
    }

private:
    void report(const nlmsghdr& header)
    {
        if ((header.nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES)
            return;
        const auto type = header.nlmsg_type & 0xff;
        if (type == NFT_MSG_NEWGEN) {
            standing_.push_back(table_ && dropping_.count("output") && dropping_.count("forward"));
            return;
        }
        const auto* message = static_cast<const nfgenmsg*>(NLMSG_DATA(&header));
        if (message->nfgen_family != NFPROTO_INET)
            return;
        // The attributes this needs: names and a chain's policy.
        std::string table;
        std::string chain;
        std::optional<std::uint32_t> policy;
        const bool ofChain = type == NFT_MSG_NEWCHAIN || type == NFT_MSG_DELCHAIN;
        auto length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)));
        for (auto* attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(message) +
                                                               NLMSG_ALIGN(sizeof(nfgenmsg)));
             length >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
             attribute->nla_len <= length;
             length -= NLA_ALIGN(attribute->nla_len),
                   attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) +
                                                               NLA_ALIGN(attribute->nla_len))) {
            const char* data = reinterpret_cast<const char*>(attribute) + NLA_HDRLEN;
            const auto kind = attribute->nla_type & NLA_TYPE_MASK;
            if (kind == (ofChain ? int(NFTA_CHAIN_TABLE) : int(NFTA_TABLE_NAME)))
                table = data;
            else if (ofChain && kind == NFTA_CHAIN_NAME)
                chain = data;
            else if (ofChain && kind == NFTA_CHAIN_POLICY && attribute->nla_len >= NLA_HDRLEN + 4)
                policy = ntohl(*reinterpret_cast<const std::uint32_t*>(data));
        }
        if (table != platform::KillSwitch::tableName)
            return;
        if (type == NFT_MSG_NEWTABLE) {
            table_ = true;
        } else if (type == NFT_MSG_DELTABLE) {
            table_ = false;
            dropping_.clear();
        } else if (type == NFT_MSG_NEWCHAIN && policy == NF_DROP) {
            dropping_.insert(chain);
        } else if (type == NFT_MSG_DELCHAIN) {
            dropping_.erase(chain);
        }
    }

    int fd_ = -1;
    bool listening_ = false;
    bool lost_ = false;
    bool table_ = false;
    std::set<std::string> dropping_;
    std::vector<bool> standing_;
};

// Whether the kill switch stands now, as nft lists it: the table whose output and forward chains drop by default.
bool killSwitchStandsNow()
{
    std::string table;
    if (korvel::testing::runProgram({"nft", "list", "table", "inet", "korvelvpn"}, &table) != 0)
        return false;
    const auto dropping = [&](const std::string& chain) {
        const auto at = table.find("chain " + chain + " {");
        return at != std::string::npos && table.find("policy drop;", at) < table.find('}', at);
    };
    return dropping("output") && dropping("forward");
}

// One step of a journey as the application sees it: who published it, which status, and whether the kill
// switch stood at that moment.
struct JourneyStep {
    std::string who;
    std::string status;
    bool killSwitch = false;
    bool operator==(const JourneyStep&) const = default;
};

std::ostream& operator<<(std::ostream& out, const JourneyStep& step)
{
    return out << step.who << " " << step.status << (step.killSwitch ? " (blocked)" : " (open)");
}

std::string journeyKindName(ConnectionState::Kind kind)
{
    static constexpr const char* names[] = {"paused",     "error",     "disconnected",
                                            "connecting", "connected", "disconnecting"};
    return names[static_cast<int>(kind)];
}

// A connect and then a switch, step by step. The table rises when the application saves the profile, before it
// asks the host to start it (so before the tunnel's interface exists), and from then on it stands, with both
// chains dropping, at every state the application publishes, at every status the host reports and after every
// nft transaction until the user's disconnect; the physical link carries nothing but WireGuard to the servers.
TEST_F(KillSwitchJourneyTest, TheKillSwitchStandsAtEveryStepOfAConnectAndASwitch)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    ASSERT_NO_FATAL_FAILURE(addSecondRegion());
    ASSERT_FALSE(killSwitchStandsNow());
    KillSwitchTransactions transactions;
    ASSERT_TRUE(transactions.listening());

    std::vector<JourneyStep> steps;
    std::unique_ptr<LinkWatch> watch;
    std::unique_ptr<Chatter> chatter;
    QObject::connect(controller.get(), &ObservableObject::didChange, controller.get(), [&](const QString& name) {
        if (name == QStringLiteral("state"))
            steps.push_back({"app", journeyKindName(controller->state().kind), killSwitchStandsNow()});
    });
    QObject::connect(vpn.get(), &platform::VPNService::profileStatusDidChange, vpn.get(), [&](const QString& id) {
        const auto status = vpn->statusOf(id.toStdString());
        steps.push_back({"host", std::string(tunnelStatusNames[static_cast<int>(status)]), killSwitchStandsNow()});
        // From the host's first report on, everything the link sends is watched.
        if (!watch) {
            watch = std::make_unique<LinkWatch>("kvphys0");
            chatter = std::make_unique<Chatter>(innerHost);
        }
    });

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    RegionSwitchResult result = RegionSwitchResult::failed;
    ASSERT_NO_THROW(result = run(controller->switchRegion(region(VPNRegionCode::singapore), region(),
                                                          DedicatedIPEgressMode::shared),
                                 std::chrono::milliseconds(90s)));
    ASSERT_EQ(result, RegionSwitchResult::switched) << controller->state().message;
    ASSERT_TRUE(watch && watch->ok());
    EXPECT_GT(chatter->stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "singapore"));
    const auto sent = watch->finishAfterSentinel();
    const auto beforeDisconnect = transactions.standing();
    const auto stepsBeforeDisconnect = steps;
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());

    // Where the table rises, in the host's log: at the save of the profile, before the host is asked to start it.
    const auto log = hostLog();
    const auto raised = log.find("The kill switch table is up: ");
    ASSERT_NE(raised, std::string::npos) << log;
    const auto raisedLine = log.substr(raised, log.find('\n', raised) - raised);
    EXPECT_TRUE(raisedLine.ends_with(", saved and not started yet")) << raisedLine;
    EXPECT_LT(raised, log.find(" starts\n")) << log;
    EXPECT_EQ(log.find("The kill switch table is lifted"), log.rfind("The kill switch table is lifted"))
        << "lifted before the disconnect:\n"
        << log;

    // The kernel's record: no transaction before the disconnect left the machine open after the table first rose.
    ASSERT_FALSE(beforeDisconnect.empty());
    EXPECT_TRUE(beforeDisconnect.front()) << "the first change of the connect did not raise the table";
    for (std::size_t i = 0; i < beforeDisconnect.size(); ++i)
        EXPECT_TRUE(beforeDisconnect[i]) << "open after transaction " << i << " of " << beforeDisconnect.size();
    const auto afterDisconnect = transactions.standing();
    ASSERT_GT(afterDisconnect.size(), beforeDisconnect.size());
    EXPECT_FALSE(afterDisconnect.back()) << "the disconnect left the table";

    // The steps in the order they must come, each with the kill switch as it must be then; steps may come
    // between them (a repeated status), and every step from the host's first report on is blocked.
    const std::vector<JourneyStep> expected{
        {"app", "connecting", false},    // the click: nothing is saved yet
        {"host", "disconnected", true},  // the saved profile, not started: its save raised the table
        {"host", "connecting", true},    //
        {"host", "connected", true},     //
        {"app", "connected", true},      //
        {"app", "disconnecting", true},  // the switch
        {"host", "disconnecting", true}, // the Tokyo run stops
        {"host", "disconnected", true},  // between the two runs
        {"app", "disconnected", true},   //
        {"app", "connecting", true},     //
        {"host", "connecting", true},    // the Singapore run
        {"host", "connected", true},     //
        {"app", "connected", true},      // switched
    };
    std::size_t next = 0;
    bool hostReported = false;
    for (const auto& step : stepsBeforeDisconnect) {
        hostReported = hostReported || step.who == "host";
        if (hostReported) {
            EXPECT_TRUE(step.killSwitch) << "open at " << step;
        }
        if (next < expected.size() && step.who == expected[next].who && step.status == expected[next].status) {
            EXPECT_EQ(step, expected[next]);
            ++next;
        }
    }
    EXPECT_EQ(next, expected.size()) << "missing from the journey: " << expected[std::min(next, expected.size() - 1)]
                                     << "\n"
                                     << ::testing::PrintToString(stepsBeforeDisconnect);

    const std::set<std::string> allowed{"139.162.100.25:51820/17", "139.162.100.26:51821/17"};
    for (const auto& packet : sent)
        EXPECT_TRUE(allowed.count(packet)) << "left outside the tunnel: " << packet;
}

} // namespace
} // namespace korvel::e2e
