/*
 * Checks the JSON form, the equality and the canonical order of the cleanup record, using
 * hand-built bindings. One test holds an absent list against an empty one. The other sends three
 * bindings through encode and decode, reorders them, sorts them and then damages the JSON. Neither
 * needs a keychain or a clock.
 */
#include "shared/credentials/AccountSwitchTunnelCleanup.h"
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using korvel::credtest::completeRecord;

namespace {

// The second string follows from the first, so two calls with the same arguments give equal
// bindings: "b" goes with "session-b" each time.
AccountSwitchTunnelJournalBinding binding(AccountSwitchTunnelJournalSlot slot, const std::string& journalId)
{
    return {slot, completeRecord(journalId, "session-" + journalId)};
}

TEST(AccountSwitchTunnelCleanupTest, TheEmptyCleanupAndAbsentFields)
{
    EXPECT_EQ(AccountSwitchTunnelCleanup::empty().encode(), (JsonValue{{"journalBindings", JsonValue::array()}}));

    // Missing or null keys give absent fields; an absent list is not an empty one.
    const auto absent = AccountSwitchTunnelCleanup::decode(
        JsonValue{{"revocation", nullptr}, {"clientPublicKeyBase64", nullptr}, {"issuanceCancellation", nullptr}});
    EXPECT_FALSE(absent.revocation || absent.clientPublicKeyBase64 || absent.journalBindings ||
                 absent.issuanceCancellation);
    EXPECT_NE(absent, AccountSwitchTunnelCleanup::empty());
    EXPECT_EQ(absent.encode(), JsonValue::object()) << "absent fields are left out, never null";
}

TEST(AccountSwitchTunnelCleanupTest, BindingsKeepTheirOrderAndAnUnknownSlotFailsTheWhole)
{
    using Slot = AccountSwitchTunnelJournalSlot;
    AccountSwitchTunnelCleanup cleanup = AccountSwitchTunnelCleanup::empty();
    // Journal "b" appears twice and the list is out of canonical order, so a round trip that
    // sorted or merged entries would fail the comparison below.
    cleanup.journalBindings = {binding(Slot::failed, "b"), binding(Slot::pendingRevoke, "a"),
                               binding(Slot::active, "b")};
    const auto decoded = AccountSwitchTunnelCleanup::decode(cleanup.encode());
    EXPECT_EQ(decoded, cleanup);
    auto reordered = cleanup;
    std::swap((*reordered.journalBindings)[0], (*reordered.journalBindings)[1]);
    EXPECT_NE(reordered, cleanup) << "equality does not sort";

    const auto ordered = AccountSwitchTunnelCleanup::canonicallyOrdered(*cleanup.journalBindings);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0], binding(Slot::pendingRevoke, "a"));
    // The two "b" bindings differ just in their slot, so the slot decides here: active comes
    // before failed.
    EXPECT_EQ(ordered[1], binding(Slot::active, "b"));
    EXPECT_EQ(ordered[2], binding(Slot::failed, "b"));

    auto json = cleanup.encode();
    // The entries on both sides stay valid; the throw shows that one bad binding rejects the
    // record instead of being dropped from the list.
    json["journalBindings"][1]["slot"] = "issuance";
    EXPECT_THROW(AccountSwitchTunnelCleanup::decode(json), DecodingError);
    json["journalBindings"][1].erase("slot");
    EXPECT_THROW(AccountSwitchTunnelCleanup::decode(json), DecodingError);
}

} // namespace
