#pragma once

#include "extension/renewal/LeaseWatchdogSchedule.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/FakeTransport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel::test {

// A running tunnel's surroundings for the renewal: virtual clocks set shortly before the configuration expires,
// a memory keychain, the signing bundle installed as the main bundle, seeded jitter and a scripted service that
// signs every renewal it is asked for (unless a step says otherwise).
class RenewalFixture : public ::testing::Test {
protected:
    explicit RenewalFixture(JsonValue bundleInfo = JsonValue::object());
    ~RenewalFixture() override;

    static const Date configurationExpiry;
    // Puts the lease clock's time that many seconds before the configuration's expiry.
    void setSecondsLeft(double seconds);

    TunnelLeaseJournalRecord activeRecord() const;
    TunnelLeaseJournalStore sessionStore() const;
    std::optional<TunnelLeaseJournalRecord> storedRecord() const;
    void store(const TunnelLeaseJournalRecord& record) const;

    // The service's signed answer to a renewal of this record (its attempt id and expiry): a lease of 4 hours
    // issued a second ago.
    TunnelLeaseRenewalResponse signedAnswer(const TunnelLeaseJournalRecord& record) const;
    // Answers "/v1/tunnel/renew" with signedAnswer of the stored record, the manifest path with 404.
    void serveSignedRenewals();
    std::size_t renewRequests() const;

    ManualClocks& clocks() const { return scopedClocks_.clocks(); }

    ScopedManualClocks scopedClocks_;
    std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
    fixtures::TestSigningBundle bundle_;
    TunnelConfiguration configuration_;
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
    LeaseClock leaseClock_;
};

} // namespace korvel::test
