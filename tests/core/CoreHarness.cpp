#include "tests/core/CoreHarness.h"

#include "tests/core/PeerNamespace.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstring>

namespace korvel::wg::test {

CoreHarness::CoreHarness(const char* libraryPath)
{
    library_ = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (!library_)
        return;
    const auto bind = [this](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library_, name));
    };
    bind(abi_, "KorvelTunnelCoreABI");
    bind(capabilities_, "KorvelTunnelCoreCapabilities");
    bind(write_, "KorvelTunnelCoreWritePacket");
    bind(writeBatch_, "KorvelTunnelCoreWritePackets");
    bind(lend_, "KorvelTunnelCoreLendSlots");
    bind(return_, "KorvelTunnelCoreReturnSlots");
    bind(stop_, "KorvelTunnelCoreStop");
    bind(counters_, "KorvelTunnelCoreCounters");
    bind(snapshot_, "KorvelTunnelCoreRequestMemorySnapshot");
    bind(advance_, "KorvelWireGuardCoreTestAdvanceClock");
    bind(startLent_, "KorvelTunnelCoreStartWithLentOutput");
    bind(giveBack_, "KorvelTunnelCoreGiveBackOutput");
    if (abi_ && capabilities_ && write_ && stop_ && counters_ && snapshot_)
        bind(start_, "KorvelTunnelCoreStart");
}

CoreHarness::~CoreHarness()
{
    stop();
    // The library stays open, as the tunnel host keeps it.
}

std::int32_t CoreHarness::start(const std::string& configuration, Output output)
{
    lends_ = output == Output::lentWhereOffered && startLent_ && giveBack_ &&
             (capabilities_() & KORVEL_TUNNEL_CORE_CAPABILITY_LENT_OUTPUT) != 0;
    const std::int32_t result = lends_ ? startLent_(configuration.c_str(), this, onLentOutput, onEvent, &handle_)
                                       : start_(configuration.c_str(), this, onOutput, onEvent, &handle_);
    if (result != 0 && handle_) {
        stop_(handle_);
        handle_ = nullptr;
    }
    return result;
}

std::int32_t CoreHarness::write(const std::vector<std::uint8_t>& packet, std::int32_t family)
{
    return write_(handle_, packet.data(), static_cast<std::int32_t>(packet.size()), family);
}

CoreHarness::BatchResult CoreHarness::writeBatch(const std::vector<std::vector<std::uint8_t>>& packets,
                                                 const std::vector<std::int32_t>& families)
{
    std::vector<const std::uint8_t*> pointers;
    std::vector<std::int32_t> lengths;
    for (const auto& p : packets) {
        pointers.push_back(p.data());
        lengths.push_back(static_cast<std::int32_t>(p.size()));
    }
    BatchResult result;
    result.accepted = writeBatch_(handle_, pointers.data(), lengths.data(), families.data(),
                                  static_cast<std::int32_t>(packets.size()), &result.status);
    return result;
}

CoreHarness::LentResult CoreHarness::writeLent(const std::vector<std::vector<std::uint8_t>>& packets,
                                               const std::vector<std::int32_t>& families)
{
    LentResult result;
    std::vector<std::uint8_t*> slots(packets.size());
    result.lent = lend_(handle_, static_cast<std::int32_t>(packets.size()), slots.data(), &result.capacity);
    if (result.lent <= 0)
        return result;
    const auto lent = static_cast<std::size_t>(result.lent);
    std::vector<std::int32_t> lengths(lent);
    for (std::size_t i = 0; i < lent; ++i) {
        lengths[i] = static_cast<std::int32_t>(packets[i].size());
        if (lengths[i] <= result.capacity && !packets[i].empty())
            std::memcpy(slots[i], packets[i].data(), packets[i].size());
    }
    result.statuses.assign(lent, 1);
    result.taken = return_(handle_, lengths.data(), families.data(), result.lent, result.statuses.data());
    return result;
}

void CoreHarness::stop()
{
    if (!handle_)
        return;
    {
        // The core's Stop waits for what it lent.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        giveBackHeldLocked();
    }
    stop_(handle_);
    handle_ = nullptr;
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

std::vector<std::uint64_t> CoreHarness::counters()
{
    std::vector<std::uint64_t> slots(4, 0);
    if (counters_(handle_, slots.data()) != 0)
        return {};
    return slots;
}

std::uint64_t CoreHarness::snapshotField(const std::string& key)
{
    if (snapshot_(handle_) != 0)
        return ~0ull;
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->find("\"memory-snapshot\"") == std::string::npos)
            continue;
        const auto at = it->find("\"" + key + "\":");
        if (at == std::string::npos)
            return ~0ull;
        return std::stoull(it->substr(at + key.size() + 3));
    }
    return ~0ull;
}

void CoreHarness::advance(std::chrono::milliseconds by)
{
    advance_(handle_, by.count());
}

std::vector<std::string> CoreHarness::events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t CoreHarness::countEvents(const std::string& fragment)
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_)
        n += e.find(fragment) != std::string::npos;
    return n;
}

std::vector<std::vector<std::uint8_t>> CoreHarness::packets()
{
    std::lock_guard lock(mutex_);
    giveBackHeldLocked();
    return packets_;
}

bool CoreHarness::waitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (done())
            return true;
        lock.lock();
        // Some outcomes (counters, the relay's tallies) notify nobody: look again every few milliseconds.
        changed_.wait_for(lock, std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() > deadline) {
            lock.unlock();
            return done();
        }
    }
}

bool CoreHarness::waitForEvents(const std::string& fragment, std::size_t count)
{
    return waitFor([&] { return countEvents(fragment) >= count; });
}

void CoreHarness::onOutput(void* context, const std::uint8_t* packet, std::int32_t length, std::int32_t family)
{
    auto* self = static_cast<CoreHarness*>(context);
    std::lock_guard lock(self->mutex_);
    if (self->stopped_)
        self->callbackAfterStop_ = true;
    if (family == KORVEL_TUNNEL_CORE_FAMILY_IPV4)
        self->packets_.emplace_back(packet, packet + length);
    self->changed_.notify_all();
}

std::int32_t CoreHarness::onLentOutput(void* context, const std::uint8_t* const* packets, const std::int32_t* lengths,
                                       const std::int32_t* families, std::int32_t count, void* batch)
{
    auto* self = static_cast<CoreHarness*>(context);
    std::lock_guard lock(self->mutex_);
    if (self->stopped_)
        self->callbackAfterStop_ = true;
    self->giveBackHeldLocked();
    HeldBatch held{batch, {}};
    for (std::int32_t i = 0; i < count; ++i)
        if (families[i] == KORVEL_TUNNEL_CORE_FAMILY_IPV4)
            held.packets.emplace_back(packets[i], lengths[i]);
    self->held_.push_back(std::move(held));
    // Once stopping, nothing is held for later: Stop waits for it.
    if (self->stopping_) {
        self->held_.back().batch = nullptr;
        self->giveBackHeldLocked();
        self->changed_.notify_all();
        return 0;
    }
    self->changed_.notify_all();
    return 1;
}

void CoreHarness::giveBackHeldLocked()
{
    for (HeldBatch& held : held_) {
        for (const auto& [bytes, length] : held.packets)
            packets_.emplace_back(bytes, bytes + length);
        if (held.batch)
            giveBack_(held.batch);
    }
    held_.clear();
}

void CoreHarness::onEvent(void* context, const char* json)
{
    auto* self = static_cast<CoreHarness*>(context);
    std::lock_guard lock(self->mutex_);
    if (self->stopped_)
        self->callbackAfterStop_ = true;
    self->events_.emplace_back(json);
    self->changed_.notify_all();
}

std::vector<std::uint8_t> icmpEcho(const char* source, const char* destination, std::uint16_t sequence)
{
    return ipv4IcmpEcho(source, destination, 0x4b56, sequence, 60);
}

bool isEchoReply(const std::vector<std::uint8_t>& packet, const char* from, std::uint16_t sequence)
{
    std::uint8_t address[4];
    inet_pton(AF_INET, from, address);
    return packet.size() == 60 && packet[9] == 1 && std::memcmp(&packet[12], address, 4) == 0 && packet[20] == 0 &&
           packet[26] == static_cast<std::uint8_t>(sequence >> 8) && packet[27] == static_cast<std::uint8_t>(sequence);
}

} // namespace korvel::wg::test
