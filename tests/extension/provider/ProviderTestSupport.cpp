/*
 * Sets up what a packet tunnel provider needs in a test and records what the provider does with
 * it. The fixture's constructor makes a device key, writes its digest into the configuration and
 * hands the resulting profile to the host. makeProviderOn then supplies factories whose fake cores
 * and path monitors stay in the fixture's vectors for inspection. A start stays open until the
 * host's settings are completed, which startRunning does on the test's behalf. The factories read
 * the fixture's switches when they are called, so a test can change them after the provider exists
 * but before it builds a core.
 */
#include "tests/extension/provider/ProviderTestSupport.h"

#include "extension/core/FlexiblePortFailoverTunnelCore.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/Keychain.h"
#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

namespace korvel::testing {

void FakeCore::preflight()
{
    // Recorded before the throw, so a failed preflight still shows in calls.
    calls.push_back("preflight");
    if (preflightError)
        std::rethrow_exception(preflightError);
}

void FakeCore::start()
{
    calls.push_back("start");
    // Taken before the planted error is thrown, so a failing start also reports how many prepares
    // preceded it. The counter is atomic because prepareStart runs on another thread.
    preparedAtStart = prepares.load();
    if (startError)
        std::rethrow_exception(startError);
    // Reached only when no error was planted: after a failed start status() still says idle.
    running = true;
}

void FakeCore::writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>&)
{
    // Batches are flattened into one list and the protocol numbers dropped: a batch of two
    // followed by one of three leaves five entries.
    packetsWritten.insert(packetsWritten.end(), packets.begin(), packets.end());
}

void FakeCore::stop()
{
    calls.push_back("stop");
    running = false;
}

void FakeCore::reconnectIfNeeded()
{
    calls.emplace_back("reconnectIfNeeded");
    if (reconnectError)
        std::rethrow_exception(reconnectError);
}

Task<std::vector<platform::TunnelProviderManager>> FakeManagerStore::loadAllFromPreferences()
{
    if (failLoad)
        throw std::runtime_error("preferences unavailable");
    // A copy: co_return of a member of the result type would move it out.
    std::vector<platform::TunnelProviderManager> copy = managers;
    co_return copy;
}

Task<void> FakeManagerStore::saveToPreferences(platform::TunnelProviderManager manager)
{
    // An unset failSaveOf equals no identifier, so saves succeed by default. A refused save leaves
    // both saved and managers as they were.
    if (failSaveOf == manager.identifier)
        throw std::runtime_error("save refused");
    saved.push_back(manager.identifier);
    // Replaces in place and never appends: a manager whose identifier is not in the list is noted
    // in saved, but a later load does not return it.
    for (auto& stored : managers) {
        if (stored.identifier == manager.identifier)
            stored = manager;
    }
    co_return;
}

LogCapture::LogCapture() : lines_(std::make_shared<std::vector<std::string>>()), mutex_(std::make_shared<std::mutex>())
{
    // The sink holds its own references to the buffer and the mutex instead of this, so an entry
    // being delivered while the capture is destroyed still writes to live memory.
    platform::Logger::setCaptureSink([lines = lines_, mutex = mutex_](const platform::Logger::Entry& entry) {
        if (entry.category != "network-recovery")
            return;
        std::lock_guard lock(*mutex);
        lines->push_back(entry.message);
    });
}

LogCapture::~LogCapture()
{
    platform::Logger::setCaptureSink(nullptr);
}

std::vector<std::string> LogCapture::messages() const
{
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard lock(*mutex_);
    return *lines_;
}

// The order matters: the public key is derived from the private one, its digest goes into the
// builder, and only then does rebuildConfiguration build, so that the configuration and the
// profile name the same key.
ProviderTest::ProviderTest(fixtures::TunnelFixtureLane lane) : builder_(lane)
{
    platform::KeychainStores::setSystem(keychain_);
    const crypto::X25519PrivateKey key;
    privateKey_ = key.rawRepresentation();
    publicKey_ = ReviewSafeWireGuardIdentity::fromPrivateKey(privateKey_).publicKeyBase64;
    // The digest covers the decoded key bytes, not their base64 text.
    builder_.set("/dataPlanePolicy/primary/clientIdentitySha256", crypto::sha256Hex(*text::base64Decode(publicKey_)));
    auto preferences = VPNConnectionPreferences::secureDefault();
    preferences.restrictedNetworkBoost = false;
    preferences_ = preferences.encode();
    rebuildConfiguration();
}

ProviderTest::~ProviderTest()
{
    // Only the provider in provider_ is stopped here. The keychain is reset after the drain, so
    // that work still unwinding finds the stores it started with.
    if (provider_) {
        // Let whatever the provider started unwind before the clocks go.
        provider_->runStop(platform::ProviderStopReason::none, [] {});
        drainEventLoop();
    }
    platform::KeychainStores::reset();
}

void ProviderTest::rebuildConfiguration()
{
    configuration_ = builder_.build();
    JsonValue profile = {{"tunnelConfig", builder_.base64()}, {"reviewSafeClientPublicKey", publicKey_}};
    // Null preferences leave the key out of the profile altogether, which lets a test cover a
    // profile without them.
    if (!preferences_.is_null()) {
        profile["connectionPreferences"] = text::base64Encode(writeJsonBytes(preferences_));
    }
    host_->setProtocolConfiguration(platform::TunnelProviderProtocol{"com.korvel.vpn.macos.tunnel", profile});
}

std::shared_ptr<PacketTunnelProvider> ProviderTest::makeProvider()
{
    provider_ = makeProviderOn(host_);
    return provider_;
}

std::shared_ptr<PacketTunnelProvider> ProviderTest::makeProviderOn(std::shared_ptr<platform::TunnelProviderHost> host)
{
    PacketTunnelProvider::Dependencies dependencies;
    dependencies.makeCore = [this](const TunnelConfiguration& configuration,
                                   std::shared_ptr<platform::PacketTunnelFlow>, const std::string&) {
        // Noted once per call, even when the call makes two fakes. With flexiblePortCores_ set,
        // two calls leave two configurations and four cores, and configuration 1 belongs to cores
        // 2 and 3.
        coreConfigurations_.push_back(configuration);
        auto makeFake = [this] {
            auto fake = std::make_shared<FakeCore>();
            // Runs before the provider gets the core, so errors planted here are in place for its
            // first preflight or start. For a flexible-port core it runs twice, first for the
            // primary.
            if (prepareCore_)
                prepareCore_(*fake);
            cores_.push_back(fake);
            return fake;
        };
        if (!flexiblePortCores_)
            return std::shared_ptr<TunnelCoreProtocol>(makeFake());
        // Two statements fix the order in cores_; as arguments of one call the two fakes could be
        // made in either order.
        auto primary = makeFake();
        auto fallback = makeFake();
        return std::shared_ptr<TunnelCoreProtocol>(std::make_shared<FlexiblePortFailoverTunnelCore>(primary, fallback));
    };
    dependencies.makePathMonitor = [this] {
        auto monitor = std::make_shared<platform::FakePathMonitor>();
        monitors_.push_back(monitor);
        return std::shared_ptr<platform::PathMonitor>(monitor);
    };
    dependencies.managers = managers_;
    dependencies.makeRenewalTransport = [this] {
        // Chosen each time a transport is asked for, so a replacement set after the provider was
        // created still takes effect.
        return renewalTransport_ ? renewalTransport_ : std::shared_ptr<platform::HTTPTransport>(transport_);
    };
    return PacketTunnelProvider::create(std::move(host), dependencies);
}

TunnelLeaseJournalRecord ProviderTest::activeRecord() const
{
    // Built from the current configuration_ and stamped with the virtual wall time, so take a new
    // record after a rebuild or a clock change.
    auto record = fixtures::activeLeaseRecord(configuration_, publicKey_);
    record.endpointBaseURLStrings = {serviceAPIBaseURLText};
    record.updatedAt = Clocks::shared().wallNow();
    return record;
}

platform::ProviderOptions ProviderTest::materialOption(const TunnelLeaseJournalRecord& record) const
{
    const DirectTunnelMaterial material{record, privateKey_};
    return {{PacketTunnelProvider::directMaterialOptionKey, writeJsonBytes(material.encode())}};
}

void ProviderTest::storeRecord(const TunnelLeaseJournalRecord& record) const
{
    // The record must carry a session id, which picks the journal; storedRecord finds it again
    // under the same id.
    TunnelLeaseJournalStore::forTunnelSession(*record.tunnelSessionId).save(record, TunnelLeaseJournalSlot::active());
}

std::optional<TunnelLeaseJournalRecord> ProviderTest::storedRecord(const std::string& sessionId) const
{
    return TunnelLeaseJournalStore::forTunnelSession(sessionId).load(TunnelLeaseJournalSlot::active());
}

bool ProviderTest::keyStored() const
{
    // Any exception from load counts as not stored, so false does not tell a missing key from
    // another failure.
    try {
        ReviewSafeWireGuardIdentityStore().load(publicKey_);
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<ProviderTest::StartOutcome> ProviderTest::start(std::optional<platform::ProviderOptions> options)
{
    if (!provider_)
        makeProvider();
    // Shared with the completion, which may run long after this method has returned. The number of
    // saves is read at that moment, so a test can tell saves made before the completion from later
    // ones.
    auto outcome = std::make_shared<StartOutcome>();
    provider_->runStart(std::move(options), [outcome, managers = managers_](std::exception_ptr error) {
        outcome->done = true;
        outcome->error = error;
        outcome->savesAtCompletion = managers->saved.size();
    });
    return outcome;
}

void ProviderTest::startRunning()
{
    auto outcome = start(materialOption());
    // A name's lookup answers from the main loop.
    if (!outcome->done && host_->pendingSettingsCount() == 0)
        drainEventLoop();
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for fatal
    // failures itself.
    ASSERT_FALSE(outcome->done) << "the start failed before the settings";
    ASSERT_TRUE(host_->completeSettings());
    // There is no drain in between: completing the settings has to finish the start within the
    // same call.
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error)
        << coreErrorOf(outcome->error).value_or(TunnelCoreError::runtimePolicyRejected("?")).reason();
}

bool ProviderTest::stop(platform::ProviderStopReason reason)
{
    bool completed = false;
    // Needs an existing provider, unlike start and message, which make one. A false result means
    // the completion had not run by the time the loop was drained.
    provider_->runStop(reason, [&completed] { completed = true; });
    drainEventLoop();
    return completed;
}

std::optional<Bytes> ProviderTest::message(const std::string& json)
{
    if (!provider_)
        makeProvider();
    std::optional<Bytes> reply;
    int calls = 0;
    provider_->runAppMessage(bytesFromString(json), [&](std::optional<Bytes> answer) {
        ++calls;
        reply = std::move(answer);
    });
    // The loop is not drained, so the provider must answer exactly once before runAppMessage
    // returns.
    EXPECT_EQ(calls, 1);
    return reply;
}

JsonValue ProviderTest::diagnostics()
{
    const auto reply = message(R"({"command":"diagnostics"})");
    return reply ? parseJson(*reply) : JsonValue();
}

std::optional<TunnelCoreError> coreErrorOf(std::exception_ptr error)
{
    // A null pointer is not rethrown, as that would be undefined behaviour. Success and an error
    // of another type both give nullopt, so callers that care must test the pointer too.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TunnelCoreError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace korvel::testing
