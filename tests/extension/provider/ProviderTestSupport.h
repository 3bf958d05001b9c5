#pragma once

#include "extension/provider/PacketTunnelProvider.h"
#include "platform/log/Logger.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/RecordingTunnelHost.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"
#include "tests/testsupport/FakeTransport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>
#include <atomic>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::testing {

// A packet core that records what the provider asks of it.
class FakeCore : public TunnelCoreProtocol {
public:
    TunnelRuntimeStatus status() override { return running ? TunnelRuntimeStatus::running : TunnelRuntimeStatus::idle; }
    TunnelByteCounters byteCounters() override { return counters; }
    bool authenticatedDataPlane() override { return authenticated; }
    std::uint64_t authenticatedCanaryAttempts() override { return canaryAttempts; }
    std::uint64_t authenticatedCanarySuccesses() override { return canarySuccesses; }
    void preflight() override;
    void start() override;
    // Off the main thread: counted apart from calls.
    void prepareStart() override { ++prepares; }
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) override;
    void prepareForSleep() override { calls.push_back("prepareForSleep"); }
    void resumeAfterWake() override { calls.push_back("resumeAfterWake"); }
    void stop() override;
    void reconnectIfNeeded() override;
    DiagnosticFields diagnosticFields() override { return fields; }
    DiagnosticFields memoryDiagnosticFields() override { return memoryFields; }

    std::vector<std::string> calls;
    std::atomic<int> prepares{0};
    // How many prepares had finished when start() was called.
    int preparedAtStart = -1;
    std::vector<Bytes> packetsWritten;
    bool running = false;
    bool authenticated = false;
    std::uint64_t canaryAttempts = 0;
    std::uint64_t canarySuccesses = 0;
    std::exception_ptr preflightError;
    std::exception_ptr startError;
    std::exception_ptr reconnectError;
    TunnelByteCounters counters;
    DiagnosticFields fields{{"core", "fake"}};
    DiagnosticFields memoryFields;
};

class FakeManagerStore : public platform::TunnelProviderManagerStore {
public:
    Task<std::vector<platform::TunnelProviderManager>> loadAllFromPreferences() override;
    Task<void> saveToPreferences(platform::TunnelProviderManager manager) override;

    std::vector<platform::TunnelProviderManager> managers;
    std::vector<std::string> saved;
    bool failLoad = false;
    std::optional<std::string> failSaveOf;
};

// Collects the "network-recovery" log lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> messages() const;

private:
    std::shared_ptr<std::vector<std::string>> lines_;
    std::shared_ptr<std::mutex> mutex_;
};

// A signed configuration, a device key bound to it, a profile that carries both, a lease record, a memory
// keychain as the tunnel host's system store and virtual clocks; the provider runs on a recording host with
// fake cores, fake path monitors and a scripted renewal transport (which refuses every request unless told).
class ProviderTest : public ManualClocksTest {
protected:
    explicit ProviderTest(fixtures::TunnelFixtureLane lane = fixtures::TunnelFixtureLane::wireGuard);
    ~ProviderTest() override;

    // Rebuilds the configuration (after edits to `builder`) and the profile.
    void rebuildConfiguration();
    std::shared_ptr<PacketTunnelProvider> makeProvider();
    // Another provider, on a host of its own, with the same fakes; the test stops what it starts.
    std::shared_ptr<PacketTunnelProvider> makeProviderOn(std::shared_ptr<platform::TunnelProviderHost> host);

    TunnelLeaseJournalRecord activeRecord() const;
    platform::ProviderOptions materialOption(const TunnelLeaseJournalRecord& record) const;
    platform::ProviderOptions materialOption() const { return materialOption(activeRecord()); }
    void storeRecord(const TunnelLeaseJournalRecord& record) const;
    std::optional<TunnelLeaseJournalRecord> storedRecord(const std::string& sessionId) const;
    bool keyStored() const;

    // Starts and returns the completion's outcome: nullopt while pending, else the error (null = success).
    struct StartOutcome {
        bool done = false;
        std::exception_ptr error;
        // How many profiles had been saved when the completion ran.
        std::size_t savesAtCompletion = 0;
    };
    std::shared_ptr<StartOutcome> start(std::optional<platform::ProviderOptions> options);
    // Starts with the material and completes the settings: a running tunnel.
    void startRunning();
    bool stop(platform::ProviderStopReason reason = platform::ProviderStopReason::userInitiated);
    std::optional<Bytes> message(const std::string& json);
    JsonValue diagnostics();

    fixtures::TestSigningBundle bundle_;
    std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
    Bytes privateKey_;
    std::string publicKey_;
    fixtures::SignedTunnelConfigurationBuilder builder_;
    TunnelConfiguration configuration_;
    JsonValue preferences_;
    std::shared_ptr<platform::RecordingTunnelHost> host_ = std::make_shared<platform::RecordingTunnelHost>();
    std::vector<std::shared_ptr<FakeCore>> cores_;
    // The configuration each core was made with.
    std::vector<TunnelConfiguration> coreConfigurations_;
    std::vector<std::shared_ptr<platform::FakePathMonitor>> monitors_;
    std::shared_ptr<FakeManagerStore> managers_ = std::make_shared<FakeManagerStore>();
    std::function<void(FakeCore&)> prepareCore_;
    // Each core is a flexible-port core over two fake cores (primary, then fallback, both in cores_).
    bool flexiblePortCores_ = false;
    std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
    // Replaces transport_ for the renewals when set.
    std::shared_ptr<platform::HTTPTransport> renewalTransport_;
    std::shared_ptr<PacketTunnelProvider> provider_;
};

// The TunnelCoreError an exception_ptr holds, if it holds one.
std::optional<TunnelCoreError> coreErrorOf(std::exception_ptr error);
template <class E> bool holds(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace korvel::testing
