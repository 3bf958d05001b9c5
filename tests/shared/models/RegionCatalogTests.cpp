#include "shared/models/VPNRegionCatalog.h"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel;

namespace {

using Code = VPNRegionCode;
using Status = NodeStatus;
using Count = std::optional<std::int64_t>;
constexpr auto none = std::nullopt;
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// A node entry as the API client makes it from one node of the reply.
VPNRegion node(Code code, Status status, Count latency, std::string city = "Tokyo", std::string country = "JP")
{
    return VPNRegion(code, std::move(city), std::move(country), status, latency, 1);
}

VPNRegion entry(Code code, Status status, Count nodeCount, Count available)
{
    VPNRegion region(code, "City", "CC", status, none, nodeCount);
    region.availableNodeCount = available;
    return region;
}

} // namespace

TEST(VPNRegionCatalogTest, foldsNodesIntoRegionsInCodeOrder)
{
    EXPECT_TRUE(VPNRegionCatalog::selectableRegions({}).empty());

    const auto regions = VPNRegionCatalog::selectableRegions(
        {node(Code::sydney, Status::healthy, 30, "Sydney", "AU"), node(Code::tokyo, Status::offline, none)});
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].id, Code::tokyo);
    EXPECT_EQ(regions[1].id, Code::sydney);
}

TEST(VPNRegionCatalogTest, summaryTakesTheBestNodeAndCountsNodes)
{
    const auto regions = VPNRegionCatalog::selectableRegions({
        node(Code::tokyo, Status::healthy, 80, "Tokyo", "JP"),
        node(Code::tokyo, Status::healthy, none, "Osaka", "JP"),
        node(Code::tokyo, Status::offline, 20, "Nagoya", "JP"),
    });
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], VPNRegion(Code::tokyo, "Tokyo", "JP", Status::healthy, 80, 3, 2));

    const auto draining = VPNRegionCatalog::selectableRegions(
        {node(Code::london, Status::draining, 10, "London", "GB"), node(Code::london, Status::draining, 12)});
    ASSERT_EQ(draining.size(), 1u);
    EXPECT_EQ(draining[0].status, Status::draining);
    EXPECT_EQ(draining[0].availableNodeCount, 0);
    EXPECT_FALSE(draining[0].acceptsNewConnections());
}

TEST(VPNRegionCatalogTest, precedenceTable)
{
    struct Case {
        const char* name;
        VPNRegion a;
        VPNRegion b;
        bool aFirst;
        bool bFirst;
    };
    const std::vector<Case> cases = {
        {"weight", node(Code::tokyo, Status::degraded, 500), node(Code::tokyo, Status::draining, 1), true, false},
        {"offline last", node(Code::tokyo, Status::draining, none), node(Code::tokyo, Status::offline, 1), true, false},
        {"latency", node(Code::tokyo, Status::healthy, 10), node(Code::tokyo, Status::healthy, 20), true, false},
        {"absent latency", node(Code::tokyo, Status::healthy, 20), node(Code::tokyo, Status::healthy, none), true,
         false},
        {"largest latency against absent", node(Code::tokyo, Status::healthy, largest, "B"),
         node(Code::tokyo, Status::healthy, none, "A"), false, false},
        {"city ordinal", node(Code::tokyo, Status::healthy, 5, "Zama"), node(Code::tokyo, Status::healthy, 5, "abiko"),
         true, false},
        {"country breaks city ties", node(Code::tokyo, Status::healthy, 5, "Tokyo", "JP"),
         node(Code::tokyo, Status::healthy, 5, "Tokyo", "KR"), true, false},
        {"prefix first", node(Code::tokyo, Status::healthy, none, "Tok"),
         node(Code::tokyo, Status::healthy, none, "Tokyo"), true, false},
        {"composed equals decomposed",
         node(Code::tokyo, Status::healthy, 5,
              "Qu\xC3\xA9"
              "bec",
              "CA"),
         node(Code::tokyo, Status::healthy, 5,
              "Que\xCC\x81"
              "bec",
              "CA"),
         false, false},
        {"equal", node(Code::tokyo, Status::healthy, 5), node(Code::tokyo, Status::healthy, 5), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VPNRegionCatalog::precedes(c.a, c.b), c.aFirst);
        EXPECT_EQ(VPNRegionCatalog::precedes(c.b, c.a), c.bFirst);
    }

    // Ties on latency pick the ordinal-first city, then the smaller country code, as the region's place.
    const auto regions = VPNRegionCatalog::selectableRegions({
        node(Code::seattle, Status::healthy, 40, "seattle", "US"),
        node(Code::seattle, Status::healthy, 40, "Seattle", "US"),
        node(Code::seattle, Status::healthy, 40, "Seattle", "CA"),
    });
    EXPECT_EQ(regions[0].city, "Seattle");
    EXPECT_EQ(regions[0].countryCode, "CA");
}

TEST(VPNRegionCatalogTest, countsAreClampedPerEntryAndSaturateAcrossEntries)
{
    struct Case {
        const char* name;
        std::vector<VPNRegion> entries;
        std::int64_t nodes;
        std::int64_t available;
    };
    const std::vector<Case> cases = {
        {"zero node count counts 1", {entry(Code::tokyo, Status::healthy, 0, 1)}, 1, 1},
        {"negative node count counts 1", {entry(Code::tokyo, Status::healthy, -4, none)}, 1, 1},
        {"available above capacity", {entry(Code::tokyo, Status::healthy, 2, 5)}, 2, 2},
        {"negative available", {entry(Code::tokyo, Status::healthy, 2, -3)}, 2, 0},
        {"both absent", {entry(Code::tokyo, Status::healthy, none, none)}, 1, 1},
        {"draining adds no available", {entry(Code::tokyo, Status::draining, 4, 4)}, 4, 0},
        {"node counts saturate",
         {entry(Code::tokyo, Status::offline, largest, none), entry(Code::tokyo, Status::offline, largest, none),
          entry(Code::tokyo, Status::offline, 5, none)},
         largest,
         0},
        {"available counts saturate",
         {entry(Code::tokyo, Status::healthy, largest, largest),
          entry(Code::tokyo, Status::degraded, largest, largest)},
         largest,
         largest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto regions = VPNRegionCatalog::selectableRegions(c.entries);
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0].nodeCount, c.nodes);
        EXPECT_EQ(regions[0].availableNodeCount, c.available);
    }
}

TEST(VPNRegionCatalogTest, foldingIsIdempotent)
{
    std::vector<VPNRegion> nodes;
    for (int i = 0; i < 40; ++i) {
        const auto code = allCases<VPNRegionCode>()[static_cast<std::size_t>(i % 7)];
        const Status status = allCases<NodeStatus>()[static_cast<std::size_t>(i % 4)];
        nodes.push_back(node(code, status, i % 3 == 0 ? Count() : Count(100 - i), "City" + std::to_string(i % 5)));
    }
    const auto once = VPNRegionCatalog::selectableRegions(nodes);
    EXPECT_EQ(once.size(), 7u);
    EXPECT_EQ(VPNRegionCatalog::selectableRegions(once), once);
    EXPECT_EQ(VPNRegionCatalog::selectableRegions(availableRegions()), availableRegions());
}

TEST(VPNRegionTest, builtInListAndConnectability)
{
    ASSERT_EQ(availableRegions().size(), 1u);
    const VPNRegion& tokyo = availableRegions()[0];
    EXPECT_EQ(tokyo, VPNRegion(Code::tokyo, "Tokyo", "JP", Status::offline, none, 1, 0));
    EXPECT_FALSE(tokyo.acceptsNewConnections());

    EXPECT_EQ(VPNRegion(Code::tokyo, "T", "JP", Status::degraded).availableNodeCount, 1);
    EXPECT_EQ(VPNRegion(Code::tokyo, "T", "JP", Status::draining).availableNodeCount, 0);
    EXPECT_TRUE(VPNRegion(Code::tokyo, "T", "JP", Status::healthy).acceptsNewConnections());
    EXPECT_FALSE(entry(Code::tokyo, Status::healthy, 1, none).acceptsNewConnections());
    EXPECT_FALSE(entry(Code::tokyo, Status::healthy, 1, 0).acceptsNewConnections());

    const auto decoded = VPNRegion::decode(parseJson(R"({"id":"los-angeles","city":"LA","countryCode":"US",
        "status":"healthy"})"));
    EXPECT_EQ(decoded.id, Code::losAngeles);
    EXPECT_FALSE(decoded.availableNodeCount.has_value());
    EXPECT_EQ(writeJson(decoded.encode()), R"({"id":"los-angeles","city":"LA","countryCode":"US","status":"healthy"})");
    EXPECT_THROW(VPNRegion::decode(parseJson(R"({"id":"tokyo","city":"T","countryCode":"JP","status":"up"})")),
                 DecodingError);
}

TEST(VPNRegionCodeTest, rawValuesMatchExactly)
{
    EXPECT_EQ(fromRawValue<VPNRegionCode>("los-angeles"), VPNRegionCode::losAngeles);
    for (const char* text : {"Tokyo", "los_angeles", "losAngeles", " tokyo", ""})
        EXPECT_EQ(fromRawValue<VPNRegionCode>(text), std::nullopt) << text;
    EXPECT_EQ(rawValue(VPNRegionCode::sydney), "sydney");
    EXPECT_EQ(allCases<VPNRegionCode>().front(), VPNRegionCode::tokyo);
    EXPECT_EQ(allCases<VPNRegionCode>().back(), VPNRegionCode::sydney);
}

TEST(RegionCatalogRequestPathTest, pathsAndPolicyErrors)
{
    using Error = RegionCatalogRequestPolicyError::Case;
    struct Case {
        std::optional<std::string> account, device, session, platform;
        std::optional<RegionCatalogRequest> expected;
        std::optional<Error> error;
    };
    const std::vector<Case> cases = {
        {"acct-123-abc",
         "dev",
         "tok",
         "macos",
         RegionCatalogRequest{"/v1/accounts/acct-123-abc/nodes?platform=macos", true},
         {}},
        {"a/b c", "dev", "tok", "ios", RegionCatalogRequest{"/v1/accounts/a%2Fb%20c/nodes?platform=ios", true}, {}},
        {"東京~x.y_z",
         "dev",
         "tok",
         "macos",
         RegionCatalogRequest{"/v1/accounts/東京~x.y_z/nodes?platform=macos", true},
         {}},
        {"a+b", "dev", "tok", "macos", RegionCatalogRequest{"/v1/accounts/a%2Bb/nodes?platform=macos", true}, {}},
        {"acct", "dev", "", "macos", RegionCatalogRequest{"/v1/nodes", false}, {}},
        {std::nullopt, "dev", "tok", "MacOS", RegionCatalogRequest{"/v1/nodes", false}, {}},
        {"acct", std::nullopt, "tok", std::nullopt, RegionCatalogRequest{"/v1/nodes", false}, {}},
        {"acct", "dev", "tok", "MacOS", {}, Error::invalidPlatform},
        {"acct", "dev", "tok", std::nullopt, {}, Error::invalidPlatform},
        {"acct", "dev", "tok", "linux", {}, Error::invalidPlatform},
        {"bad\xFF", "dev", "tok", "macos", {}, Error::invalidAuthenticatedContext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account.value_or("<none>") + " " + c.platform.value_or("<none>"));
        if (c.expected) {
            EXPECT_EQ(regionCatalogRequestPath(c.account, c.device, c.session, c.platform), *c.expected);
        } else {
            try {
                regionCatalogRequestPath(c.account, c.device, c.session, c.platform);
                ADD_FAILURE() << "no error";
            } catch (const RegionCatalogRequestPolicyError& e) {
                EXPECT_EQ(e.kind(), *c.error);
            }
        }
    }
}

TEST(RegionCatalogStateTest, derivedFlagsAndConstructors)
{
    using S = RegionCatalogState;
    struct Row {
        S state;
        bool unavailable, retry, refresh;
    };
    const Row rows[] = {
        {S::unknown, false, false, true},      {S::loading, false, false, false}, {S::available, false, false, false},
        {S::confirmedEmpty, true, true, true}, {S::failed, false, true, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.state.presentsUnavailable(), row.unavailable);
        EXPECT_EQ(row.state.offersRetry(), row.retry);
        EXPECT_EQ(row.state.needsRefresh(), row.refresh);
    }
    EXPECT_EQ(S::resolved(true), S::available);
    EXPECT_EQ(S::resolved(false), S::confirmedEmpty);
    EXPECT_EQ(S::requestFailed(true), S::available);
    EXPECT_EQ(S::requestFailed(false), S::failed);
    EXPECT_EQ(S(), S::unknown);
}
