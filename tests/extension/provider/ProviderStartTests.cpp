#include "tests/extension/provider/ProviderTestSupport.h"

#include "extension/verification/TunnelConfigurationError.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <algorithm>

using namespace korvel;
using namespace korvel::testing;
using platform::MemoryKeychain;

namespace {

std::optional<TunnelLeaseJournalError::Case> journalErrorOf(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const TunnelLeaseJournalError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

using StartTest = ProviderTest;

TEST_F(StartTest, MaterialStoresKeyThenRecordAndTheTunnelComesUp)
{
    auto outcome = start(materialOption());
    ASSERT_FALSE(outcome->done);
    ASSERT_EQ(host_->pendingSettingsCount(), 1u);
    // The session's owner, then the key, then the record: a stored record always has both. (An item written
    // anew is an update that finds nothing, then an add.)
    const std::string journal =
        TunnelLeaseJournalStore::forTunnelSession(configuration_.sessionId).service() + ".direct-system";
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& call : keychain_->calls()) {
        const std::pair item(call.query.service, call.query.account.value_or(""));
        const bool writing =
            call.operation == MemoryKeychain::Operation::add || call.operation == MemoryKeychain::Operation::update;
        if (writing && (writes.empty() || writes.back() != item))
            writes.push_back(item);
    }
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::pair(journal, std::string("owner-v1")));
    EXPECT_EQ(writes[1].first, "com.korvel.vpn.review-safe-wireguard.direct-system");
    EXPECT_EQ(writes[2], std::pair(journal, std::string("active-v1")));
    ASSERT_EQ(cores_.size(), 1u);
    EXPECT_EQ(cores_[0]->calls, std::vector<std::string>{"preflight"});

    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(cores_[0]->calls, (std::vector<std::string>{"preflight", "start"}));
    // The library was prepared while the settings went in, and the start came after it.
    EXPECT_EQ(cores_[0]->preparedAtStart, 1);
    EXPECT_TRUE(host_->memoryFlow()->readArmed());
    ASSERT_EQ(monitors_.size(), 1u);
    EXPECT_EQ(monitors_[0]->queueLabel(), "com.korvel.vpn.provider-network-path");
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_FALSE(provider_->directWriterDrained);
    EXPECT_EQ(provider_->directSessionId, configuration_.sessionId);
    EXPECT_TRUE(provider_->packetPumpActive);
}

// The keychain writes of a start, by service.
std::vector<std::string> writtenServices(const MemoryKeychain& keychain)
{
    std::vector<std::string> services;
    for (const auto& call : keychain.calls())
        if (call.operation == MemoryKeychain::Operation::add || call.operation == MemoryKeychain::Operation::update)
            services.push_back(call.query.service);
    return services;
}

// A start of a session whose key and record are stored as they are writes neither again (each write waits for the
// disk); one whose record changed writes the record alone.
TEST_F(StartTest, AKeyAndARecordStoredAsTheyAreAreNotWrittenAgain)
{
    startRunning();
    ASSERT_TRUE(stop());
    keychain_->clearCalls();
    auto again = start(materialOption());
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(again->done);
    EXPECT_FALSE(again->error);
    EXPECT_EQ(writtenServices(*keychain_), std::vector<std::string>{});
    ASSERT_TRUE(stop());

    auto renewed = activeRecord();
    renewed.updatedAt = renewed.updatedAt.addingSeconds(1);
    keychain_->clearCalls();
    auto changed = start(materialOption(renewed));
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(changed->done);
    EXPECT_FALSE(changed->error);
    const auto written = writtenServices(*keychain_);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("com.korvel.vpn.tunnel-lease-journal.", 0), 0u);
    EXPECT_EQ(storedRecord(configuration_.sessionId), renewed);
}

TEST_F(StartTest, OptionThatIsNotDataCountsAsNoOption)
{
    for (const platform::ProviderOptionValue& value :
         {platform::ProviderOptionValue(std::string("{}")), platform::ProviderOptionValue(std::int64_t(1))}) {
        auto outcome = start(platform::ProviderOptions{{PacketTunnelProvider::directMaterialOptionKey, value}});
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(journalErrorOf(outcome->error), TunnelLeaseJournalError::Case::invalidRecord);
    }
    auto empty = start(platform::ProviderOptions{});
    EXPECT_EQ(journalErrorOf(empty->error), TunnelLeaseJournalError::Case::invalidRecord);
    EXPECT_FALSE(keyStored());
    EXPECT_FALSE(storedRecord(configuration_.sessionId));
    EXPECT_EQ(host_->pendingSettingsCount(), 0u);
}

TEST_F(StartTest, RecordsThatDoNotBindToTheConfigurationWriteNothing)
{
    struct Row {
        const char* name;
        std::function<void(TunnelLeaseJournalRecord&)> edit;
        TunnelLeaseJournalError::Case expected;
    };
    const std::vector<Row> rows = {
        {"other session", [](auto& r) { r.tunnelSessionId = "tsn_other_session_01"; },
         TunnelLeaseJournalError::Case::recordConflict},
        {"other node", [](auto& r) { r.nodeId = "osaka-edge-02"; }, TunnelLeaseJournalError::Case::recordConflict},
        {"other protocol", [](auto& r) { r.tunnelProtocol = "xray-reality-vless"; },
         TunnelLeaseJournalError::Case::recordConflict},
        {"other version", [](auto& r) { r.configVersion = *r.configVersion + 1; },
         TunnelLeaseJournalError::Case::recordConflict},
        {"expiry differs in the fraction", [](auto& r) { r.expiresAt = "2030-05-01T08:30:00.251Z"; },
         TunnelLeaseJournalError::Case::recordConflict},
        {"incomplete", [](auto& r) { r.sessionToken = "short"; }, TunnelLeaseJournalError::Case::invalidRecord},
        {"revoked phase", [](auto& r) { r.phase = TunnelLeaseJournalPhase::failed; },
         TunnelLeaseJournalError::Case::invalidRecord},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = activeRecord();
        row.edit(record);
        auto outcome = start(materialOption(record));
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(journalErrorOf(outcome->error), row.expected);
        EXPECT_FALSE(keyStored());
        EXPECT_FALSE(storedRecord(configuration_.sessionId));
    }
}

TEST_F(StartTest, AnotherDeviceKeyIsRefusedBeforeAnyWrite)
{
    // The record names a different key (with its own digest), so it is complete but bound elsewhere.
    auto record = activeRecord();
    const crypto::X25519PrivateKey other;
    record.clientPublicKeyBase64 =
        ReviewSafeWireGuardIdentity::fromPrivateKey(other.rawRepresentation()).publicKeyBase64;
    record.clientIdentitySha256 = crypto::sha256Hex(*text::base64Decode(record.clientPublicKeyBase64));
    auto outcome = start(materialOption(record));
    EXPECT_EQ(journalErrorOf(outcome->error), TunnelLeaseJournalError::Case::recordConflict);
    EXPECT_FALSE(keyStored());
}

TEST_F(StartTest, JournalIsCheckedBeforeTheConfigurationIsVerified)
{
    // An expired configuration with a foreign record reports the record, not the expiry.
    builder_.withExpiresAt("2025-06-01T00:00:00.000Z");
    rebuildConfiguration();
    auto record = activeRecord();
    record.nodeId = "osaka-edge-02";
    auto outcome = start(materialOption(record));
    EXPECT_EQ(journalErrorOf(outcome->error), TunnelLeaseJournalError::Case::recordConflict);
    EXPECT_TRUE(managers_->saved.empty());
}

TEST_F(StartTest, StoredRecordAndKeyLetAStartWithoutMaterialRun)
{
    startRunning();
    ASSERT_TRUE(stop());
    auto again = start(std::nullopt);
    ASSERT_TRUE(host_->completeSettings());
    EXPECT_TRUE(again->done);
    EXPECT_FALSE(again->error);
}

// A start without material checks the stored record and the configuration as a start with material does.
TEST_F(StartTest, WithoutMaterialTheStoredRecordAndTheConfigurationAreVerified)
{
    startRunning();
    ASSERT_TRUE(stop());
    auto foreign = activeRecord();
    foreign.nodeId = "osaka-edge-02";
    storeRecord(foreign);
    auto refused = start(std::nullopt);
    ASSERT_TRUE(refused->done);
    EXPECT_EQ(journalErrorOf(refused->error), TunnelLeaseJournalError::Case::recordConflict);

    // The record binds to the configuration, which has expired.
    builder_.withExpiresAt("2025-06-01T00:00:00.000Z");
    rebuildConfiguration();
    storeRecord(activeRecord());
    auto expired = start(std::nullopt);
    drainEventLoop();
    ASSERT_TRUE(expired->done);
    ASSERT_TRUE(coreErrorOf(expired->error));
    EXPECT_EQ(coreErrorOf(expired->error)->kind(), TunnelCoreError::Case::configExpired);
    EXPECT_EQ(host_->pendingSettingsCount(), 0u);
}

TEST_F(StartTest, WithoutMaterialTheKeyMustBeInTheKeychain)
{
    storeRecord(activeRecord());
    auto outcome = start(std::nullopt);
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(holds<ReviewSafeWireGuardIdentityError>(outcome->error));
}

TEST_F(StartTest, StoringTheSameKeyAgainSucceedsAnotherKeyUnderItsNameFails)
{
    ReviewSafeWireGuardIdentityStore().storeDirect(privateKey_, publicKey_);
    auto outcome = start(materialOption());
    EXPECT_FALSE(outcome->done);
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(stop());

    // Another provider finds other bytes under this key's account.
    keychain_->corruptNextRead(Bytes(32, 7), {MemoryKeychain::Operation::copyData,
                                              std::string("com.korvel.vpn.review-safe-wireguard.direct-system")});
    provider_.reset();
    auto refused = start(materialOption());
    ASSERT_TRUE(refused->done);
    try {
        std::rethrow_exception(refused->error);
    } catch (const ReviewSafeWireGuardIdentityError& e) {
        EXPECT_EQ(e.kind(), ReviewSafeWireGuardIdentityError::Case::publicKeyMismatch);
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
}

TEST_F(StartTest, MissingPreferencesMeanRestrictedBoostAndAStandardLaneIsRefused)
{
    preferences_ = JsonValue();
    rebuildConfiguration();
    auto outcome = start(materialOption());
    ASSERT_TRUE(outcome->done);
    const auto error = coreErrorOf(outcome->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->reason(), "restricted network protection unavailable");
    // The material was good: key and record stay for the application to clean up.
    EXPECT_TRUE(keyStored());
    EXPECT_TRUE(storedRecord(configuration_.sessionId));
}

TEST_F(StartTest, ProfileProblemsReachTheSystemUnchanged)
{
    host_->setProtocolConfiguration(std::nullopt);
    auto missing = start(materialOption());
    EXPECT_TRUE(holds<TunnelConfigurationError>(missing->error));
    rebuildConfiguration();
    prepareCore_ = [](FakeCore& core) {
        core.preflightError = std::make_exception_ptr(TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing));
    };
    auto preflight = start(materialOption());
    EXPECT_EQ(coreErrorOf(preflight->error)->kind(), TunnelCoreError::Case::coreArtifactMissing);
    EXPECT_EQ(host_->pendingSettingsCount(), 0u);
    // Nothing of a refused core is prepared.
    ASSERT_FALSE(cores_.empty());
    EXPECT_EQ(cores_.back()->prepares.load(), 0);
}

TEST_F(StartTest, AStopBeforeTheSettingsCompleteMakesTheStartACancellation)
{
    auto outcome = start(materialOption());
    ASSERT_TRUE(stop());
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(holds<CancellationError>(outcome->error));
    EXPECT_EQ(cores_[0]->calls, std::vector<std::string>{"preflight"});
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_FALSE(provider_->core);
    EXPECT_FALSE(provider_->packetPumpActive);
}

TEST_F(StartTest, SettingsErrorsAndCoreStartErrorsLeaveNoTunnel)
{
    auto refused = start(materialOption());
    ASSERT_TRUE(host_->completeSettings(std::make_exception_ptr(std::runtime_error("no route"))));
    EXPECT_TRUE(holds<std::runtime_error>(refused->error));

    prepareCore_ = [](FakeCore& core) {
        core.startError = std::make_exception_ptr(TunnelCoreError::nativeBridgeStartFailed(-5));
    };
    auto failing = start(materialOption());
    ASSERT_TRUE(host_->completeSettings());
    EXPECT_EQ(coreErrorOf(failing->error)->kind(), TunnelCoreError::Case::nativeBridgeStartFailed);
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_FALSE(provider_->core);
    EXPECT_FALSE(provider_->packetPumpActive);
    EXPECT_TRUE(provider_->directWriterDrained);
}

// Every text equal to `from`, at any depth, becomes `to`.
void replaceText(JsonValue& json, const std::string& from, const std::string& to)
{
    if (json.is_string() && json.get<std::string>() == from)
        json = to;
    if (json.is_object() || json.is_array())
        for (auto& member : json)
            replaceText(member, from, to);
}

// The service names its WireGuard endpoints by host name: the name is looked up before any settings are asked
// for (later the tunnel's resolver would answer, through a tunnel that carries nothing yet), the core gets the
// address and keeps it through a transport restart, and the configuration the provider re-verifies stays as
// signed. A name that cannot be found fails the start as the core would, before any settings.
TEST_F(StartTest, AHostNameEndpointIsLookedUpBeforeTheSettingsAndTheCoreGetsTheAddress)
{
    const std::string name = "tyo-wg-07.edge.korvelvpn.net";
    builder_.editJson(
        [&](JsonValue& json) { replaceText(json, std::string(fixtures::TunnelFixtureValues::serverAddress), name); });
    rebuildConfiguration();
    ASSERT_EQ(configuration_.reviewSafeBaseline.endpoint.host, name);
    // Records that would send the handshakes to this machine or a private network are passed over.
    host_->endpointResolver = [](const std::string&) {
        return std::vector<std::string>{"127.0.0.1", "10.1.2.3", "::ffff:127.0.0.1", "139.162.100.25"};
    };
    ASSERT_NO_FATAL_FAILURE(startRunning());
    auto lookups = host_->endpointLookups();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].host, name);
    EXPECT_EQ(lookups[0].settingsBefore, 0u);
    ASSERT_EQ(coreConfigurations_.size(), 1u);
    EXPECT_EQ(coreConfigurations_[0].reviewSafeBaseline.endpoint.host, "139.162.100.25");
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        ASSERT_TRUE(provider_->activeConfiguration.has_value());
        EXPECT_EQ(provider_->activeConfiguration->reviewSafeBaseline.endpoint.host, name);
    }
    // A new network restarts the same core, with the address it has; nothing is looked up inside the tunnel.
    platform::NetworkPath path;
    path.status = platform::NetworkPathStatus::satisfied;
    path.supportsIPv4 = true;
    for (const auto& [type, index] : {std::pair{platform::NetworkInterfaceType::wifi, 3},
                                      std::pair{platform::NetworkInterfaceType::wiredEthernet, 2}}) {
        path.availableInterfaces = {{"if" + std::to_string(index), type, index}};
        path.usedInterfaceTypes = {type};
        ASSERT_TRUE(monitors_.at(0)->send(path));
    }
    EXPECT_EQ(cores_.at(0)->calls, (std::vector<std::string>{"preflight", "start", "stop", "start"}));
    EXPECT_EQ(host_->endpointLookups().size(), 1u);
    ASSERT_TRUE(stop());

    host_ = std::make_shared<platform::RecordingTunnelHost>();
    rebuildConfiguration();
    provider_.reset();
    // Nothing found, or only addresses the rule refuses: the start fails the same way.
    const std::function<std::vector<std::string>(const std::string&)> failing[] = {
        [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("no answer"); },
        [](const std::string&) {
            return std::vector<std::string>{"127.0.0.1", "192.168.1.1", "fe80::1", "::1"};
        },
    };
    for (const auto& resolver : failing) {
        host_->endpointResolver = resolver;
        auto outcome = start(materialOption());
        drainEventLoop();
        ASSERT_TRUE(outcome->done);
        const auto error = coreErrorOf(outcome->error);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), TunnelCoreError::Case::nativeBridgeStartFailed);
        EXPECT_EQ(error->code(), 4);
        EXPECT_TRUE(host_->appliedSettings().empty());
    }
}

// The lookup may take seconds: while it runs the provider answers the application, and a stop that comes
// first ends the start with no core and no settings.
TEST_F(StartTest, AStartWaitingForItsLookupLeavesTheMainLoopFreeAndYieldsToAStop)
{
    builder_.editJson([&](JsonValue& json) {
        replaceText(json, std::string(fixtures::TunnelFixtureValues::serverAddress), "tyo-wg-07.edge.korvelvpn.net");
    });
    rebuildConfiguration();
    host_->endpointResolver = [](const std::string&) { return std::vector<std::string>{"139.162.100.25"}; };
    host_->holdEndpointLookups = true;

    auto outcome = start(materialOption());
    drainEventLoop();
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(host_->endpointLookups().size(), 1u);
    // Answered at once (message() checks that), with nothing to report before a core runs.
    EXPECT_FALSE(message(R"({"command":"diagnostics"})").has_value());
    ASSERT_TRUE(stop());
    ASSERT_TRUE(host_->completeEndpointLookup());
    drainEventLoop();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(holds<CancellationError>(outcome->error));
    EXPECT_TRUE(cores_.empty());
    EXPECT_TRUE(host_->appliedSettings().empty());

    // Answered in time, the start goes on from the main loop.
    auto second = start(materialOption());
    drainEventLoop();
    ASSERT_TRUE(host_->completeEndpointLookup());
    EXPECT_EQ(host_->pendingSettingsCount(), 0u);
    drainEventLoop();
    ASSERT_EQ(host_->pendingSettingsCount(), 1u);
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(second->error);
    ASSERT_EQ(coreConfigurations_.size(), 1u);
    EXPECT_EQ(coreConfigurations_[0].reviewSafeBaseline.endpoint.host, "139.162.100.25");
}

TEST_F(StartTest, ASecondStartArmsNoSecondPacketRead)
{
    startRunning();
    auto second = start(materialOption());
    ASSERT_TRUE(host_->completeSettings());
    EXPECT_FALSE(second->error);
    EXPECT_EQ(host_->memoryFlow()->readCount(), 1);
    ASSERT_TRUE(host_->memoryFlow()->deliver({Bytes{0x45, 0}}, {2}));
    EXPECT_EQ(host_->memoryFlow()->readCount(), 2);
    EXPECT_EQ(cores_.back()->packetsWritten.size(), 1u);
}

TEST_F(StartTest, AnExpiredProfileLosesItsOnDemandRulesBeforeTheStartFails)
{
    LogCapture log;
    builder_.withExpiresAt("2025-06-01T00:00:00.000Z");
    rebuildConfiguration();
    const auto own = *host_->protocolConfiguration();
    auto otherText = own;
    otherText.providerConfiguration->at("tunnelConfig") =
        own.providerConfiguration->at("tunnelConfig").get<std::string>() + "=";
    auto otherBundle = own;
    otherBundle.providerBundleIdentifier = "com.example.other";
    managers_->managers = {
        {"first", own, true, true, {JsonValue::object()}},
        {"off", own, true, false, {JsonValue::object()}},
        {"other-text", otherText, true, true, {JsonValue::object()}},
        {"other-bundle", otherBundle, true, true, {JsonValue::object()}},
        {"second", own, true, true, {JsonValue::object()}},
    };

    auto outcome = start(materialOption());
    drainEventLoop();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->savesAtCompletion, 2u) << "the failure is reported only after the profiles were changed";
    EXPECT_EQ(coreErrorOf(outcome->error)->kind(), TunnelCoreError::Case::configExpired);
    EXPECT_EQ(managers_->saved, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(managers_->managers[0].isOnDemandEnabled);
    EXPECT_TRUE(managers_->managers[0].onDemandRules.empty());
    EXPECT_TRUE(managers_->managers[0].isEnabled);
    EXPECT_TRUE(managers_->managers[2].isOnDemandEnabled);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"stage=expired-profile-autostart-stopped",
                                                        "stage=expired-profile-autostart-stopped"}));
}

TEST_F(StartTest, ExpiredProfileStopThatCannotSaveSaysSoAndStillReportsTheExpiry)
{
    LogCapture log;
    builder_.withExpiresAt("2025-06-01T00:00:00.000Z");
    rebuildConfiguration();
    const auto own = *host_->protocolConfiguration();
    managers_->managers = {{"first", own, true, true, {}}, {"second", own, true, true, {}}};
    managers_->failSaveOf = "first";
    auto outcome = start(materialOption());
    drainEventLoop();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(coreErrorOf(outcome->error)->kind(), TunnelCoreError::Case::configExpired);
    EXPECT_TRUE(managers_->saved.empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=expired-profile-autostart-stop-unavailable"});
}

} // namespace
