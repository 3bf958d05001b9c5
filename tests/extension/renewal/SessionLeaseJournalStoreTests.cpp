/*
 * Checks that each tunnel session keeps its lease journal under a keychain service of its own,
 * apart from the shared journal. The fixture backs both keychain stores with one memory keychain,
 * so records are kept apart by how the items are addressed and not by separate storage. Its call
 * log also shows the exact form in which an item was added.
 */
#include "platform/crypto/Crypto.h"
#include "tests/extension/renewal/RenewalTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::test;
using Slot = TunnelLeaseJournalSlot;

namespace {

using SessionLeaseJournalStoreTest = RenewalFixture;

TEST_F(SessionLeaseJournalStoreTest, EachSessionHasAServiceOfItsOwn)
{
    const std::string prefix = "com.korvel.vpn.tunnel-lease-journal.";
    const auto a = TunnelLeaseJournalStore::forTunnelSession("tsn_session_a");
    EXPECT_EQ(a.service(), prefix + crypto::sha256Hex(std::string_view("tsn_session_a")));
    // A SHA-256 digest is 32 bytes, hence 64 hex digits after the prefix.
    EXPECT_EQ(a.service().size(), prefix.size() + 64);
    EXPECT_EQ(a.accessGroup(), "4HQJ7TWX2R.com.korvel.vpn.shared");
    // The name depends on the id alone, so a store made later for the same session finds the same
    // items.
    EXPECT_EQ(TunnelLeaseJournalStore::forTunnelSession("tsn_session_a").service(), a.service());
    EXPECT_NE(TunnelLeaseJournalStore::forTunnelSession("tsn_session_b").service(), a.service());
    // The digest of no bytes.
    EXPECT_EQ(TunnelLeaseJournalStore::forTunnelSession("").service(),
              prefix + "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SessionLeaseJournalStoreTest, SessionAndSharedJournalsDoNotSeeEachOther)
{
    auto record = activeRecord();
    store(record);
    EXPECT_FALSE(TunnelLeaseJournalStore::shared().load(Slot::active()));
    EXPECT_FALSE(TunnelLeaseJournalStore::forTunnelSession("tsn_other_session_0001").load(Slot::active()));

    auto shared = record;
    // A different id makes the two records distinguishable, so the loads below would reveal one
    // save overwriting the other.
    shared.journalId = "0c5a1f7e-2b9d-4e8a-9f61-3d7c2b1a0e95";
    TunnelLeaseJournalStore::shared().save(shared, Slot::active());
    EXPECT_EQ(storedRecord()->journalId, record.journalId);
    EXPECT_EQ(TunnelLeaseJournalStore::shared().load(Slot::active())->journalId, shared.journalId);

    // Inside the tunnel host the item lives under the service with ".direct-system" and no access group.
    bool found = false;
    for (const auto& call : keychain_->calls()) {
        if (call.operation == platform::MemoryKeychain::Operation::add &&
            call.query.service == sessionStore().service() + ".direct-system") {
            found = true;
            // An unset group and an empty one both pass.
            EXPECT_FALSE(call.query.accessGroup.has_value() && !call.query.accessGroup->empty());
            EXPECT_EQ(call.query.account, std::optional<std::string>("active-v1"));
        }
    }
    // Without this the test would pass even if no add had matched and the checks in the loop had
    // never run.
    EXPECT_TRUE(found);
}

} // namespace
