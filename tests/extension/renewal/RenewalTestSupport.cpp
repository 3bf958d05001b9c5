/*
 * Holds a renewal test's surroundings at a known distance from the configuration's expiry and
 * plays the service that signs renewals. The constructor routes both keychain stores to one memory
 * keychain, seeds the shared randomness and sets the time; the destructor undoes the process-wide
 * parts. Records pass through the session's journal: a test stores one, and the scripted service
 * reads it back to sign its answer.
 */
#include "tests/extension/renewal/RenewalTestSupport.h"

#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

namespace korvel::test {

using namespace fixtures;

const Date RenewalFixture::configurationExpiry =
    *text::parseISO8601(std::string(TunnelFixtureValues::expiresAt), text::FractionalSeconds::required);

RenewalFixture::RenewalFixture(JsonValue bundleInfo)
    : bundle_(std::move(bundleInfo)), configuration_(SignedTunnelConfigurationBuilder().build())
{
    platform::KeychainStores::setDataProtection(keychain_);
    // The tunnel host's own items live in the system store.
    platform::KeychainStores::setSystem(keychain_);
    // A fixed seed makes the jittered delays the same on every run.
    RandomSource::setShared(std::make_shared<SeededRandomSource>(20261217));
    // Half a second off the round figures, so no pass lands exactly on a boundary of the schedule.
    setSecondsLeft(3599.5);
    // The lease clock was built as a member, before the line above moved the wall clock. Without
    // new origins it would ignore a move backwards and run ahead.
    leaseClock_.restart();
}

RenewalFixture::~RenewalFixture()
{
    // The shared source outlives the fixture, so the seeded one must not stay behind for later
    // tests.
    RandomSource::setShared(std::make_shared<SystemRandomSource>());
    platform::KeychainStores::reset();
}

void RenewalFixture::setSecondsLeft(double seconds)
{
    // Moves only the wall clock. The lease clock follows a move towards expiry, but needs a
    // restart after a move away from it.
    clocks().setWallNow(configurationExpiry.addingSeconds(-seconds));
}

TunnelLeaseJournalRecord RenewalFixture::activeRecord() const
{
    TunnelLeaseJournalRecord r = activeLeaseRecord(configuration_);
    r.endpointBaseURLStrings = {serviceAPIBaseURLText};
    r.updatedAt = Date::fromUnixSeconds(1900000000);
    return r;
}

TunnelLeaseJournalStore RenewalFixture::sessionStore() const
{
    // The journal is chosen by the configuration's session, so store files a record there whatever
    // session id the record itself carries.
    return TunnelLeaseJournalStore::forTunnelSession(configuration_.sessionId);
}

std::optional<TunnelLeaseJournalRecord> RenewalFixture::storedRecord() const
{
    return sessionStore().load(TunnelLeaseJournalSlot::active());
}

void RenewalFixture::store(const TunnelLeaseJournalRecord& record) const
{
    sessionStore().save(record, TunnelLeaseJournalSlot::active());
}

TunnelLeaseRenewalResponse RenewalFixture::signedAnswer(const TunnelLeaseJournalRecord& record) const
{
    return signedRenewalAnswer(record, leaseClock_.now());
}

void RenewalFixture::serveSignedRenewals()
{
    transport_->setHandler([this](const platform::HTTPRequest& request) -> FakeTransport::Step {
        if (request.url.absoluteString().find("/v1/tunnel/renew") == std::string::npos)
            return FakeTransport::Answer{404};
        // Read when the request arrives, so the answer carries the attempt id stored by then. A
        // record must already be in the journal.
        const auto record = storedRecord();
        return FakeTransport::Answer{200, writeJson(signedAnswer(*record).encode())};
    });
}

std::size_t RenewalFixture::renewRequests() const
{
    std::size_t count = 0;
    for (const auto& request : transport_->requests()) {
        // Counts what was sent, whatever the answer, so refused renewals are included.
        if (request.url.absoluteString().find("/v1/tunnel/renew") != std::string::npos)
            ++count;
    }
    return count;
}

} // namespace korvel::test
