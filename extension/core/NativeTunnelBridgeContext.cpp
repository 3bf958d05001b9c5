/*
 * Receives what the native core sends back, packets and event texts, and passes the packets on to
 * the packet flow. Each C callback copies a strong reference out of its context pointer, refuses
 * to run on a thread that already holds the gate, and then calls a method. Packets are written
 * under a shared hold of the gate, while events and path changes alter its state under an
 * exclusive one. The path generation lets both sides notice that the path changed between an
 * observation and its recording.
 */
#include "extension/core/NativeTunnelBridgeContext.h"

#include "extension/core/NativeTunnelDiagnosticSanitizer.h"
#include "extension/core/NativeTunnelMemoryDiagnostics.h"
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/PacketTunnelFlow.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace korvel {

namespace {

constexpr std::int32_t familyIPv4 = KORVEL_TUNNEL_CORE_FAMILY_IPV4;
constexpr std::int32_t familyIPv6 = KORVEL_TUNNEL_CORE_FAMILY_IPV6;
static_assert(familyIPv4 == platform::packetFamilyIPv4 && familyIPv6 == platform::packetFamilyIPv6,
              "the packet flow and the cores count families alike");

using ContextReference = std::shared_ptr<NativeTunnelBridgeContext>;

// References of cores that failed to start without a handle, kept reachable on purpose.
std::mutex& abandonedLock()
{
    static std::mutex m;
    return m;
}
std::vector<ContextReference*>& abandonedContexts()
{
    // Allocated and never freed, so no destructor runs for the list at process exit, when a core
    // thread may still be calling back.
    static auto* list = new std::vector<ContextReference*>();
    return *list;
}

std::string repairedUTF8(const char* raw)
{
    std::string_view view(raw);
    // Pure ASCII needs no decoding and is copied as it stands; other text is decoded to code
    // points and encoded again.
    if (std::all_of(view.begin(), view.end(), [](unsigned char c) { return c < 0x80; }))
        return std::string(view);
    return text::fromCodePoints(text::codePoints(view));
}

} // namespace

NativeTunnelBridgeContext::NativeTunnelBridgeContext(std::shared_ptr<platform::PacketTunnelFlow> flow, bool block,
                                                     bool requiresAuthenticatedCanary)
    : packetFlow(std::move(flow)), blockIPv6(block), authenticationGate(requiresAuthenticatedCanary)
{
}

template <class Write> bool NativeTunnelBridgeContext::writeThroughGate(Write&& write)
{
    bool firstOutput = false;
    std::uint64_t pathGeneration = 0;
    {
        // One hold covers both the check and the write. A path change needs the exclusive lock, so
        // it cannot fall between them.
        std::shared_lock gate(authenticationGate);
        const auto& s = authenticationGate.state;
        if (s.blocksPackets())
            return false;
        const bool wrote = write();
        // Output counts as proof only where no canary is required. With a canary required this
        // stays false, and the proof is left to the events.
        firstOutput = wrote && !s.requiresAuthenticatedCanary && !s.authenticatedOutputObserved;
        pathGeneration = s.pathGeneration;
    }
    // Only the first packet of a path writes the state; a path that changed meanwhile is not proven by it.
    if (firstOutput) {
        // The shared hold has ended by now, because a std::shared_mutex cannot be upgraded in
        // place. The path may change in that gap: output seen at generation 4 leaves the flag
        // alone if the state has reached 5.
        std::lock_guard gate(authenticationGate);
        if (authenticationGate.state.pathGeneration == pathGeneration)
            authenticationGate.state.authenticatedOutputObserved = true;
        platform::milestone("host: first packet from the tunnel");
    }
    // True means that the gate let the write run, not that the write succeeded. Callers learn that
    // from the variable their lambda filled.
    return true;
}

void NativeTunnelBridgeContext::handleOutput(const std::uint8_t* bytes, std::int32_t length,
                                             std::int32_t protocolFamily)
{
    if (!bytes || length < 1)
        return;
    // A blocked IPv6 packet is policy, not a fault: it is counted and lastError stays as it was.
    if (protocolFamily == familyIPv6 && blockIPv6) {
        std::lock_guard guard(lock);
        ++ipv6PolicyDropCount;
        return;
    }
    if (protocolFamily != familyIPv4 && protocolFamily != familyIPv6) {
        // recordError takes `lock` itself, and std::mutex is not recursive, so this must not be
        // reached with `lock` held.
        recordError("native-output-protocol-" + std::to_string(protocolFamily) + "-rejected");
        return;
    }
    // The flow copies the bytes it keeps, so no copy is made here.
    const std::span<const std::uint8_t> packet(bytes, static_cast<std::size_t>(length));
    bool written = false;
    // Returning here means the gate was closed, and the packet is dropped without touching the
    // counters or lastError. A failed flow write does not return here; it goes on with `written`
    // still false.
    if (!writeThroughGate([&] { return written = writeToPacketFlow(packet, protocolFamily); }))
        return;
    if (written) {
        packetsOut.fetch_add(1, std::memory_order_relaxed);
        bytesOut.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
        return;
    }
    // Taken only after the gate has been let go. Taking it inside the write would reverse the lock
    // order of notePathReassertion and could deadlock.
    std::lock_guard guard(lock);
    lastError = "packet-flow-write-failed";
}

std::int32_t NativeTunnelBridgeContext::handleLentOutput(const std::uint8_t* const* packets,
                                                         const std::int32_t* lengths,
                                                         const std::int32_t* protocolFamilies, std::int32_t count,
                                                         void* batch)
{
    if (!packets || !lengths || !protocolFamilies || count < 1)
        return 0;
    // Kept per thread: a batch allocates nothing once it has grown.
    thread_local std::vector<platform::LentPacket> lent;
    // Clearing drops the pointers of the previous batch but keeps the capacity.
    lent.clear();
    // Drops and rejections are gathered first, so `lock` is taken once for each kind rather than
    // once a packet. If a batch holds several unknown families, the last one is reported.
    std::uint64_t ipv6Drops = 0;
    std::optional<std::int32_t> rejectedFamily;
    // Of five packets, with one null, one blocked IPv6 and one of an unknown family, two are lent
    // and one policy drop is counted.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t family = protocolFamilies[i];
        if (!packets[i] || lengths[i] < 1)
            continue;
        if (family == familyIPv6 && blockIPv6) {
            ++ipv6Drops;
            continue;
        }
        if (family != familyIPv4 && family != familyIPv6) {
            rejectedFamily = family;
            continue;
        }
        lent.push_back({{packets[i], static_cast<std::size_t>(lengths[i])}, family});
    }
    if (ipv6Drops != 0) {
        std::lock_guard guard(lock);
        ipv6PolicyDropCount += ipv6Drops;
    }
    if (rejectedFamily)
        recordError("native-output-protocol-" + std::to_string(*rejectedFamily) + "-rejected");
    if (lent.empty())
        return 0;
    platform::LentWrite written;
    const auto write = [&] {
        if (packetFlow)
            written = packetFlow->writeLentPackets(lent, {giveBackOutput, batch});
        // One packet written is enough for the batch to count as output of this path.
        return written.written != 0;
    };
    // The gate was closed, so the flow never saw the batch and holds nothing to give back.
    if (!writeThroughGate(write))
        return 0;
    packetsOut.fetch_add(written.written, std::memory_order_relaxed);
    bytesOut.fetch_add(written.bytes, std::memory_order_relaxed);
    // Compared with the filtered list, so policy drops are not taken for write failures. With five
    // lent and three written, the counters rise by three, the error is stored, and the holders are
    // still reported to the core.
    if (written.written < lent.size()) {
        std::lock_guard guard(lock);
        lastError = "packet-flow-write-failed";
    }
    return static_cast<std::int32_t>(written.holders);
}

TunnelByteCounters NativeTunnelBridgeContext::byteCounters() const
{
    TunnelByteCounters all = counters;
    // Two separate relaxed loads, not one snapshot: bytes of a packet counted between them can
    // appear before the packet itself does.
    all.packetsOut = packetsOut.load(std::memory_order_relaxed);
    all.bytesOut = bytesOut.load(std::memory_order_relaxed);
    return all;
}

void NativeTunnelBridgeContext::handleEvent(std::string_view text)
{
    if (platform::Milestones::enabled() && text.find("\"handshake-complete\"") != std::string_view::npos)
        platform::milestone("host: handshake complete");
    // A memory snapshot ends here, so it neither reaches the gate's state nor replaces lastEvent.
    if (auto snapshot = NativeTunnelMemoryDiagnostics::memorySnapshot(text)) {
        memorySnapshot = std::move(*snapshot);
        return;
    }
    std::optional<std::string> event;
    std::optional<std::string> proof;
    try {
        const JsonValue json = parseJson(text);
        JsonObjectReader reader(json);
        event = reader.required<std::string>("event");
        proof = reader.optional<std::string>("proof");
    } catch (const KorvelError&) {
        // The event may already be set when reading the proof fails; clearing it keeps a half-read
        // text away from the gate. The text is still sanitized and stored below.
        event.reset();
    }
    if (event && proof == "controlled-https-204-over-local-socks") {
        // The caller already holds `lock`, so the order of `lock` before the gate is kept.
        std::lock_guard gate(authenticationGate);
        auto& s = authenticationGate.state;
        if (*event == "authenticated-canary-attempt") {
            s.authenticatedCanaryAttempts += 1;
            // A new attempt withdraws the earlier proof. Where the canary is required, packets are
            // blocked again until this attempt succeeds.
            s.currentPathAuthenticatedCanary = false;
            s.activeAttemptGeneration = s.pathGeneration;
        } else if (*event == "authenticated-canary-success") {
            // An empty optional never equals a number, so a success without an open attempt is
            // ignored. An attempt at generation 3 followed by a reassertion leaves the field empty
            // and the path at 4; its late success then changes nothing.
            if (s.activeAttemptGeneration == s.pathGeneration) {
                s.activeAttemptGeneration.reset();
                s.authenticatedCanarySuccesses += 1;
                s.currentPathAuthenticatedCanary = true;
            }
        } else if (*event == "authenticated-canary-failure") {
            // The same test keeps a late failure from undoing a success, which has already closed
            // the attempt.
            if (s.activeAttemptGeneration == s.pathGeneration) {
                s.activeAttemptGeneration.reset();
                s.currentPathAuthenticatedCanary = false;
            }
        }
    }
    lastEvent = NativeTunnelDiagnosticSanitizer::sanitizeEvent(text);
}

DiagnosticFields NativeTunnelBridgeContext::diagnosticFields()
{
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    DiagnosticFields fields;
    fields["lastRuntimeError"] = lastError.value_or("none");
    fields["lastRuntimeEvent"] = lastEvent.value_or("none");
    fields["ipv6PolicyDropObserved"] = flag(ipv6PolicyDropCount != 0);
    std::lock_guard gate(authenticationGate);
    const auto& s = authenticationGate.state;
    // The first two flags cover the whole life of the context, the third only the current path.
    // After a reassertion, succeeded can be true while the current path is false.
    fields["authenticatedCanaryAttempted"] = flag(s.authenticatedCanaryAttempts != 0);
    fields["authenticatedCanarySucceeded"] = flag(s.authenticatedCanarySuccesses != 0);
    fields["authenticatedCanaryCurrentPath"] = flag(s.currentPathAuthenticatedCanary);
    return fields;
}

bool NativeTunnelBridgeContext::writeToPacketFlow(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
{
    // Without a flow this answers false, which handleOutput records as a failed write.
    return packetFlow && packetFlow->writePacket(packet, protocolFamily);
}

void NativeTunnelBridgeContext::recordError(std::string_view text)
{
    // Condensed before locking, so `lock` is held only for the move.
    std::string condensed = NativeTunnelDiagnosticSanitizer::sanitizeRuntimeError(text);
    std::lock_guard guard(lock);
    lastError = std::move(condensed);
}

void NativeTunnelBridgeContext::notePathReassertion()
{
    // Held to the end, so no event is handled between the new generation and the lastEvent that
    // reports it.
    std::lock_guard guard(lock);
    {
        std::lock_guard gate(authenticationGate);
        auto& s = authenticationGate.state;
        s.pathGeneration += 1;
        // Closing the open attempt makes its later result count for nothing. The attempt and
        // success totals are kept.
        s.activeAttemptGeneration.reset();
        s.authenticatedOutputObserved = false;
        s.currentPathAuthenticatedCanary = false;
    }
    lastEvent = "path-reassertion";
}

void* NativeTunnelBridgeContext::retainForCore(const std::shared_ptr<NativeTunnelBridgeContext>& context)
{
    // The core gets the address of a heap-allocated shared_ptr, not of the context. The callbacks
    // and both ways of handing it back must cast to that same type.
    return new ContextReference(context);
}

void NativeTunnelBridgeContext::releaseFromCore(void* contextPointer)
{
    delete static_cast<ContextReference*>(contextPointer);
}

void NativeTunnelBridgeContext::abandonToCore(void* contextPointer)
{
    // Never deleted: the core may still use the pointer. The list only keeps it reachable.
    std::lock_guard guard(abandonedLock());
    abandonedContexts().push_back(static_cast<ContextReference*>(contextPointer));
}

extern "C" void NativeTunnelCoreOutputCallback(void* context, const std::uint8_t* packet, std::int32_t length,
                                               std::int32_t protocolFamily)
{
    if (!context)
        return;
    // The copy keeps the context alive until this callback returns, even if the other owners let
    // go meanwhile. Making it still needs a valid pointer, hence the rule on when releaseFromCore
    // may run.
    const ContextReference keep = *static_cast<ContextReference*>(context);
    if (keep->authenticationGate.heldByCurrentThread()) {
        keep->reentrantCallbackRefusals.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    keep->handleOutput(packet, length, protocolFamily);
}

extern "C" std::int32_t NativeTunnelCoreLentOutputCallback(void* context, const std::uint8_t* const* packets,
                                                           const std::int32_t* lengths,
                                                           const std::int32_t* protocolFamilies, std::int32_t count,
                                                           void* batch)
{
    if (!context)
        return 0;
    const ContextReference keep = *static_cast<ContextReference*>(context);
    if (keep->authenticationGate.heldByCurrentThread()) {
        keep->reentrantCallbackRefusals.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return keep->handleLentOutput(packets, lengths, protocolFamilies, count, batch);
}

extern "C" void NativeTunnelCoreEventCallback(void* context, const char* eventJson)
{
    if (!context || !eventJson)
        return;
    const ContextReference keep = *static_cast<ContextReference*>(context);
    // Events are refused too, since handling one may take the gate exclusively, and `lock` must
    // come before the gate.
    if (keep->authenticationGate.heldByCurrentThread()) {
        keep->reentrantCallbackRefusals.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string text = repairedUTF8(eventJson);
    std::lock_guard guard(keep->lock);
    keep->handleEvent(text);
}

} // namespace korvel
