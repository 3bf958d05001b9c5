#pragma once

#include "core/KorvelTunnelCoreABI.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::wg::test {

// Loads a core library through its C entry points and records what it calls back with. A core that lends its
// output is started that way unless asked otherwise; the harness then holds each lent batch until the next one
// comes (or the test looks at the packets) and copies its bytes only when it gives it back, so bytes the core
// reused too early show in what was recorded.
class CoreHarness {
public:
    enum class Output { lentWhereOffered, copied };

    explicit CoreHarness(const char* libraryPath);
    ~CoreHarness();

    bool loaded() const { return start_ != nullptr; }
    std::int32_t start(const std::string& configuration, Output output = Output::lentWhereOffered);
    // Whether the running core lends its output.
    bool lends() const { return lends_; }
    std::int32_t write(const std::vector<std::uint8_t>& packet, std::int32_t family = KORVEL_TUNNEL_CORE_FAMILY_IPV4);
    // One call of the batch entry point: how many were taken, and the status it reported.
    struct BatchResult {
        std::int32_t accepted = 0;
        std::int32_t status = 0;
    };
    BatchResult writeBatch(const std::vector<std::vector<std::uint8_t>>& packets,
                           const std::vector<std::int32_t>& families);
    bool hasBatchWrite() const { return writeBatch_ != nullptr; }
    // One lend of as many slots as there are packets: each packet written into its slot where it fits (an empty one
    // leaves its slot unused), then all handed back.
    struct LentResult {
        std::int32_t lent = 0;
        std::int32_t capacity = 0;
        std::int32_t taken = 0;
        std::vector<std::int32_t> statuses;
    };
    LentResult writeLent(const std::vector<std::vector<std::uint8_t>>& packets,
                         const std::vector<std::int32_t>& families);
    bool hasLentSlots() const { return lend_ && return_; }
    void stop();
    std::vector<std::uint64_t> counters();
    // A field of the memory snapshot the core reports on request.
    std::uint64_t snapshotField(const std::string& key);
    // Test builds only.
    void advance(std::chrono::milliseconds by);
    bool canAdvance() const { return advance_ != nullptr; }

    std::vector<std::string> events();
    std::size_t countEvents(const std::string& fragment);
    // Waits (bounded, for the peer's answer) until `done` holds over the recorded state.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10));
    bool waitForEvents(const std::string& fragment, std::size_t count);
    std::vector<std::vector<std::uint8_t>> packets();

    void* handle() const { return handle_; }
    std::int32_t abi() const { return abi_(); }
    std::uint64_t capabilities() const { return capabilities_(); }

private:
    static void onOutput(void* context, const std::uint8_t* packet, std::int32_t length, std::int32_t family);
    static std::int32_t onLentOutput(void* context, const std::uint8_t* const* packets, const std::int32_t* lengths,
                                     const std::int32_t* families, std::int32_t count, void* batch);
    struct HeldBatch {
        void* batch;
        std::vector<std::pair<const std::uint8_t*, std::int32_t>> packets; // IPv4 only
    };
    // Under mutex_: records the held batches' packets and gives them back.
    void giveBackHeldLocked();
    static void onEvent(void* context, const char* json);

    void* library_ = nullptr;
    KorvelTunnelCoreABIFunction abi_ = nullptr;
    KorvelTunnelCoreCapabilitiesFunction capabilities_ = nullptr;
    KorvelTunnelCoreStartFunction start_ = nullptr;
    KorvelTunnelCoreStartWithLentOutputFunction startLent_ = nullptr;
    KorvelTunnelCoreGiveBackOutputFunction giveBack_ = nullptr;
    bool lends_ = false;
    KorvelTunnelCoreWritePacketFunction write_ = nullptr;
    KorvelTunnelCoreWritePacketsFunction writeBatch_ = nullptr;
    KorvelTunnelCoreLendSlotsFunction lend_ = nullptr;
    KorvelTunnelCoreReturnSlotsFunction return_ = nullptr;
    KorvelTunnelCoreStopFunction stop_ = nullptr;
    KorvelTunnelCoreCountersFunction counters_ = nullptr;
    KorvelTunnelCoreRequestMemorySnapshotFunction snapshot_ = nullptr;
    void (*advance_)(void*, std::int64_t) = nullptr;
    void* handle_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::vector<std::uint8_t>> packets_;
    std::vector<HeldBatch> held_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool callbackAfterStop_ = false;

public:
    bool callbackAfterStop()
    {
        std::lock_guard lock(mutex_);
        return callbackAfterStop_;
    }
};

// An ICMP echo request from `source` to `destination` (IPv4, dotted text).
std::vector<std::uint8_t> icmpEcho(const char* source, const char* destination, std::uint16_t sequence);
bool isEchoReply(const std::vector<std::uint8_t>& packet, const char* from, std::uint16_t sequence);

} // namespace korvel::wg::test
