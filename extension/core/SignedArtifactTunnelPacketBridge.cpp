#include "extension/core/SignedArtifactTunnelPacketBridge.h"

#include "extension/core/NativeTunnelDiagnosticSanitizer.h"
#include "extension/core/TunnelCoreError.h"
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace korvel {

namespace {

constexpr std::int32_t bridgeFamilyIPv4 = KORVEL_TUNNEL_CORE_FAMILY_IPV4;
constexpr std::int32_t bridgeFamilyIPv6 = KORVEL_TUNNEL_CORE_FAMILY_IPV6;

const char* flag(bool value)
{
    return value ? "true" : "false";
}

JsonValue parsedObject(const std::string& text)
{
    JsonValue json;
    try {
        json = parseJson(text);
    } catch (const DecodingError&) {
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeConfigurationInvalid);
    }
    if (!json.is_object())
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeConfigurationInvalid);
    return json;
}

std::string modifiedObjectJSON(const JsonValue& object)
{
    JsonWriteOptions options;
    options.sortedKeys = true;
    return writeJson(object, options);
}

} // namespace

SignedArtifactTunnelPacketBridge::SignedArtifactTunnelPacketBridge(
    TunnelCoreArtifact artifact, std::optional<std::string> reviewSafeClientPublicKey,
    const ReviewSafeWireGuardIdentityStore& reviewSafeIdentityStore,
    std::optional<TunnelDataPlaneXrayRuntimeProfile> xrayRuntimeProfile, SymbolsLoader loader)
    : artifact_(std::move(artifact)), reviewSafeClientPublicKey_(std::move(reviewSafeClientPublicKey)),
      reviewSafeIdentityStore_(reviewSafeIdentityStore), xrayRuntimeProfile_(std::move(xrayRuntimeProfile)),
      loader_(loader ? std::move(loader) : SymbolsLoader(&NativeTunnelCoreSymbols::forArtifact))
{
}

SignedArtifactTunnelPacketBridge::~SignedArtifactTunnelPacketBridge()
{
    std::lock_guard guard(stateLock_);
    stopLocked();
}

TunnelByteCounters SignedArtifactTunnelPacketBridge::byteCounters()
{
    std::lock_guard guard(stateLock_);
    if (native_ && nativeHandle_ && native_->countersSymbol) {
        std::uint64_t values[4] = {0, 0, 0, 0};
        if (native_->countersSymbol(nativeHandle_, values) == 0)
            return {values[0], values[1], values[2], values[3]};
    }
    // A failing or missing Counters falls back to what the bridge itself saw.
    if (context_) {
        std::lock_guard contextGuard(context_->lock);
        return context_->byteCounters();
    }
    return {};
}

bool SignedArtifactTunnelPacketBridge::authenticatedDataPlane()
{
    std::lock_guard guard(stateLock_);
    if (!context_)
        return false;
    std::lock_guard gate(context_->authenticationGate);
    return context_->authenticationGate.state.authenticated();
}

std::uint64_t SignedArtifactTunnelPacketBridge::authenticatedCanaryAttempts()
{
    std::lock_guard guard(stateLock_);
    if (!context_)
        return 0;
    std::lock_guard gate(context_->authenticationGate);
    return context_->authenticationGate.state.authenticatedCanaryAttempts;
}

std::uint64_t SignedArtifactTunnelPacketBridge::authenticatedCanarySuccesses()
{
    std::lock_guard guard(stateLock_);
    if (!context_)
        return 0;
    std::lock_guard gate(context_->authenticationGate);
    return context_->authenticationGate.state.authenticatedCanarySuccesses;
}

std::string SignedArtifactTunnelPacketBridge::nativeConfigurationJSON(const TunnelConfiguration& configuration) const
{
    // The base: the configuration's own keys, compact, "/" escaped.
    std::string base = writeJson(configuration.encode());
    if (!xrayRuntimeProfile_) {
        if (artifact_.id != "korvel-wireguard-baseline")
            return base;
        if (!reviewSafeClientPublicKey_)
            throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeConfigurationInvalid);
        const ReviewSafeWireGuardIdentity identity = reviewSafeIdentityStore_.load(*reviewSafeClientPublicKey_);
        JsonValue object = parsedObject(base);
        object["localWireGuardIdentity"] = JsonObjectWriter()
                                               .set("privateKey", text::base64Encode(identity.privateKeyData))
                                               .set("publicKey", identity.publicKeyBase64)
                                               .take();
        return modifiedObjectJSON(object);
    }

    const auto& policy = configuration.dataPlanePolicy;
    const bool matchesSignedFallback =
        artifact_.id == "korvel-xray-tun2socks" && policy.schemaVersion == 2 &&
        policy.mode == "same_session_flexible_port" && policy.fallback && policy.fallback->runtimeProfile &&
        canonicalJson(policy.fallback->runtimeProfile->encode()) == canonicalJson(xrayRuntimeProfile_->encode());
    if (!matchesSignedFallback)
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeConfigurationInvalid);
    JsonValue object = parsedObject(base);
    object["coreProfile"] = xrayRuntimeProfile_->coreProfile.encode();
    object["xray"] = xrayRuntimeProfile_->xray.encode();
    if (auto it = object.find("selectedRuntime"); it != object.end() && it->is_object())
        (*it)["endpoint"] = xrayRuntimeProfile_->endpoint.encode();
    return modifiedObjectJSON(object);
}

void SignedArtifactTunnelPacketBridge::prepareStart()
{
    std::optional<NativeTunnelCoreSymbols> native;
    try {
        native = loader_(artifact_);
    } catch (...) {
        // The start loads again and reports what it finds.
        return;
    }
    std::lock_guard guard(stateLock_);
    if (!isRunning_)
        prepared_ = std::move(native);
}

void SignedArtifactTunnelPacketBridge::start(const TunnelConfiguration& configuration,
                                             std::shared_ptr<platform::PacketTunnelFlow> packetFlow)
{
    std::lock_guard guard(stateLock_);
    if (isRunning_ || nativeHandle_ || contextPointer_) {
        if (context_)
            context_->recordError("native-start-already-running");
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeAlreadyRunning);
    }

    // What was prepared serves this start alone, whether or not it succeeds.
    auto preparedNative = std::exchange(prepared_, std::nullopt);
    NativeTunnelCoreSymbols native = preparedNative ? std::move(*preparedNative) : loader_(artifact_);
    platform::milestone("host: core library loaded");
    if (!native.hasRequiredSymbols())
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeUnavailable);
    const std::int32_t abi = native.abiSymbol();
    if (abi != KORVEL_TUNNEL_CORE_ABI_VERSION)
        throw TunnelCoreError::nativeBridgeIncompatibleABI(abi);
    const bool requiresCanary = configuration.dataPlanePolicy.schemaVersion == 2;
    if (requiresCanary && (!native.capabilitiesSymbol ||
                           (native.capabilitiesSymbol() & KORVEL_TUNNEL_CORE_CAPABILITY_AUTHENTICATED_CANARY) == 0)) {
        throw TunnelCoreError::runtimePolicyRejected("native authenticated canary capability unavailable");
    }

    // The writer refuses text that is not valid UTF-8, so what comes back can be handed over as is.
    const std::string json = nativeConfigurationJSON(configuration);

    blockIPv6_ = configuration.dnsPolicy.blockIpv6 || configuration.coreProfile.ipv6.mode == "block";
    auto context = std::make_shared<NativeTunnelBridgeContext>(std::move(packetFlow), blockIPv6_, requiresCanary);
    // A core that lends its output hands over each batch without a copy; any other gets the per-packet output.
    const bool lentOutput = native.startWithLentOutputSymbol && native.giveBackOutputSymbol &&
                            native.capabilitiesSymbol &&
                            (native.capabilitiesSymbol() & KORVEL_TUNNEL_CORE_CAPABILITY_LENT_OUTPUT) != 0;
    if (lentOutput)
        context->giveBackOutput = native.giveBackOutputSymbol;
    void* contextPointer = NativeTunnelBridgeContext::retainForCore(context);

    void* handle = nullptr;
    const std::int32_t result =
        lentOutput ? native.startWithLentOutputSymbol(json.c_str(), contextPointer, &NativeTunnelCoreLentOutputCallback,
                                                      &NativeTunnelCoreEventCallback, &handle)
                   : native.startSymbol(json.c_str(), contextPointer, &NativeTunnelCoreOutputCallback,
                                        &NativeTunnelCoreEventCallback, &handle);
    if (result == 0 && handle) {
        native_ = std::move(native);
        nativeHandle_ = handle;
        context_ = std::move(context);
        contextPointer_ = contextPointer;
        lastStartStatus_ = 0;
        authenticatedCanaryCapabilityBit0Verified_ = requiresCanary;
        batchWrites_ = native_->writePacketsSymbol && native_->capabilitiesSymbol &&
                       (native_->capabilitiesSymbol() & KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS) != 0;
        lentWrites_ = native_->lendSlotsSymbol && native_->returnSlotsSymbol && native_->capabilitiesSymbol &&
                      (native_->capabilitiesSymbol() & KORVEL_TUNNEL_CORE_CAPABILITY_LEND_SLOTS) != 0;
        isRunning_ = true;
        return;
    }
    lastStartStatus_ = result;
    if (handle) {
        native.stopSymbol(handle);
        NativeTunnelBridgeContext::releaseFromCore(contextPointer);
    } else {
        // Without a handle nothing can stop the core, and its threads may still call back: the context must
        // outlive them.
        NativeTunnelBridgeContext::abandonToCore(contextPointer);
    }
    throw TunnelCoreError::nativeBridgeStartFailed(result);
}

void SignedArtifactTunnelPacketBridge::writePackets(const std::vector<Bytes>& packets,
                                                    const std::vector<std::int32_t>& protocols)
{
    std::lock_guard guard(stateLock_);
    if (!isRunning_ || !native_ || !nativeHandle_ || !context_)
        return;
    NativeTunnelBridgeContext& context = *context_;
    batchPackets_.clear();
    batchLengths_.clear();
    batchFamilies_.clear();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i >= protocols.size()) {
            context.recordError("packet-protocol-missing");
            continue;
        }
        const std::int32_t family = protocols[i];
        if (family == bridgeFamilyIPv6 && blockIPv6_) {
            std::lock_guard contextGuard(context.lock);
            context.ipv6PolicyDropCount += 1;
            continue;
        }
        if (family != bridgeFamilyIPv4 && family != bridgeFamilyIPv6) {
            context.recordError("packet-protocol-" + std::to_string(family) + "-rejected");
            continue;
        }
        // A length the interface cannot carry is refused here rather than cut short.
        if (packets[i].size() > static_cast<std::size_t>(INT32_MAX)) {
            context.recordError("native-write-too-large");
            continue;
        }
        batchPackets_.push_back(packets[i].data());
        batchLengths_.push_back(static_cast<std::int32_t>(packets[i].size()));
        batchFamilies_.push_back(family);
    }
    if (batchPackets_.empty())
        return;
    if (!native_->writePacketSymbol) {
        context.recordError("packet-write-exception");
        return;
    }

    // Counted once for the batch: the core's output takes the same lock for every packet it hands back.
    // Errors are recorded after the gate is released (the context's lock comes before the gate's).
    std::uint64_t packetsIn = 0, bytesIn = 0;
    std::optional<std::int32_t> lastFailure;
    const auto refusalsBefore = context.reentrantCallbackRefusals.load(std::memory_order_relaxed);
    {
        std::shared_lock gate(context.authenticationGate);
        if (context.authenticationGate.state.blocksPackets())
            return;
        const std::size_t count = batchPackets_.size();
        std::size_t done = 0;
        while (done < count) {
            std::int32_t accepted = 0;
            std::int32_t status = 0;
            std::int32_t offered = 1;
            if (batchWrites_) {
                offered = static_cast<std::int32_t>(std::min<std::size_t>(count - done, INT32_MAX));
                accepted = native_->writePacketsSymbol(nativeHandle_, &batchPackets_[done], &batchLengths_[done],
                                                       &batchFamilies_[done], offered, &status);
                // A core answering outside 0..offered broke the interface: nothing of the rest is trusted taken.
                if (accepted < 0 || accepted > offered) {
                    lastFailure = accepted < 0 ? accepted : -1;
                    break;
                }
            } else {
                status = native_->writePacketSymbol(nativeHandle_, batchPackets_[done], batchLengths_[done],
                                                    batchFamilies_[done]);
                accepted = status == 0 ? 1 : 0;
            }
            for (std::int32_t k = 0; k < accepted; ++k) {
                packetsIn += 1;
                bytesIn += static_cast<std::uint64_t>(batchLengths_[done + static_cast<std::size_t>(k)]);
            }
            done += static_cast<std::size_t>(accepted);
            // The refused packet is dropped and the rest go on, as they would one by one.
            if (accepted < offered) {
                lastFailure = status;
                done += 1;
            }
        }
    }
    if (lastFailure)
        context.recordError("native-write-" + std::to_string(*lastFailure));
    // A core that called back from inside WritePacket broke its contract; its callbacks were refused.
    if (context.reentrantCallbackRefusals.load(std::memory_order_relaxed) != refusalsBefore)
        context.recordError("native-reentrant-callback");
    if (packetsIn != 0) {
        std::lock_guard contextGuard(context.lock);
        context.counters.packetsIn += packetsIn;
        context.counters.bytesIn += bytesIn;
    }
}

void SignedArtifactTunnelPacketBridge::writeBatch(platform::ReadBatch& batch)
{
    {
        std::lock_guard guard(stateLock_);
        if (!isRunning_ || !native_ || !nativeHandle_ || !context_)
            return;
        if (lentWrites_ && writeLentLocked(batch))
            return;
    }
    // The core lends nothing, or the gate holds packets back: as the packets' own write, which counts the drops.
    writePackets(batch.packets(), batch.protocols());
}

bool SignedArtifactTunnelPacketBridge::writeLentLocked(platform::ReadBatch& batch)
{
    NativeTunnelBridgeContext& context = *context_;
    std::uint64_t packetsIn = 0, bytesIn = 0, ipv6Dropped = 0;
    std::optional<std::int32_t> lastFailure, rejectedFamily;
    const auto refusalsBefore = context.reentrantCallbackRefusals.load(std::memory_order_relaxed);
    {
        std::shared_lock gate(context.authenticationGate);
        if (context.authenticationGate.state.blocksPackets())
            return false;
        const std::size_t count = batch.size();
        std::size_t done = 0;
        while (done < count) {
            const auto wanted = static_cast<std::int32_t>(std::min(count - done, kLentSlots));
            std::int32_t capacity = 0;
            const std::int32_t lent = native_->lendSlotsSymbol(nativeHandle_, wanted, lentSlots_.data(), &capacity);
            if (lent < 0)
                lastFailure = lent;
            // None lent: the core is stopping, and what is left is dropped as its queue drops it.
            if (lent <= 0)
                break;
            const std::int32_t filled = std::min(lent, wanted);
            const auto room = static_cast<std::size_t>(std::max<std::int32_t>(capacity, 0));
            for (std::int32_t j = 0; j < filled; ++j) {
                std::int32_t family = 0;
                const std::size_t length = batch.place(done + static_cast<std::size_t>(j), lentSlots_[j], room, family);
                lentFamilies_[j] = family;
                lentLengths_[j] = 0;
                if (family == bridgeFamilyIPv6 && blockIPv6_)
                    ++ipv6Dropped;
                else if (family != bridgeFamilyIPv4 && family != bridgeFamilyIPv6)
                    rejectedFamily = family;
                else
                    lentLengths_[j] = static_cast<std::int32_t>(std::min<std::size_t>(length, INT32_MAX));
            }
            const std::int32_t taken = native_->returnSlotsSymbol(nativeHandle_, lentLengths_.data(),
                                                                  lentFamilies_.data(), filled, lentStatuses_.data());
            if (taken < 0) {
                lastFailure = taken;
                break;
            }
            for (std::int32_t j = 0; j < filled; ++j) {
                if (lentLengths_[j] == 0)
                    continue;
                if (lentStatuses_[j] == 0) {
                    packetsIn += 1;
                    bytesIn += static_cast<std::uint64_t>(lentLengths_[j]);
                } else {
                    lastFailure = lentStatuses_[j];
                }
            }
            done += static_cast<std::size_t>(filled);
        }
    }
    if (rejectedFamily)
        context.recordError("packet-protocol-" + std::to_string(*rejectedFamily) + "-rejected");
    if (lastFailure)
        context.recordError("native-write-" + std::to_string(*lastFailure));
    if (context.reentrantCallbackRefusals.load(std::memory_order_relaxed) != refusalsBefore)
        context.recordError("native-reentrant-callback");
    if (packetsIn != 0 || ipv6Dropped != 0) {
        std::lock_guard contextGuard(context.lock);
        context.ipv6PolicyDropCount += ipv6Dropped;
        context.counters.packetsIn += packetsIn;
        context.counters.bytesIn += bytesIn;
    }
    return true;
}

void SignedArtifactTunnelPacketBridge::notePathReassertion()
{
    std::lock_guard guard(stateLock_);
    if (context_)
        context_->notePathReassertion();
}

void SignedArtifactTunnelPacketBridge::stop()
{
    std::lock_guard guard(stateLock_);
    stopLocked();
}

void SignedArtifactTunnelPacketBridge::stopLocked()
{
    isRunning_ = false;
    // A stop before the start it was prepared for ends that start too.
    prepared_.reset();
    if (nativeHandle_ && native_ && native_->stopSymbol)
        native_->stopSymbol(nativeHandle_);
    native_.reset();
    nativeHandle_ = nullptr;
    context_.reset();
    if (contextPointer_) {
        NativeTunnelBridgeContext::releaseFromCore(contextPointer_);
        contextPointer_ = nullptr;
    }
    authenticatedCanaryCapabilityBit0Verified_ = false;
    batchWrites_ = false;
    lentWrites_ = false;
}

DiagnosticFields SignedArtifactTunnelPacketBridge::diagnosticFields()
{
    std::lock_guard guard(stateLock_);
    DiagnosticFields fields;
    fields["mode"] = "signed-artifact";
    fields["running"] = flag(isRunning_);
    fields["runtime"] = native_ && native_->hasRequiredSymbols() ? "available" : "unavailable";
    fields["runtimeLoad"] =
        NativeTunnelDiagnosticSanitizer::sanitizeLoadError(native_ ? native_->loadError : std::nullopt);
    fields["authenticatedCanaryCapabilityBit0"] =
        authenticatedCanaryCapabilityBit0Verified_ ? "verified" : "unverified";
    fields["ipv6Policy"] = blockIPv6_ ? "blocked-until-verified" : "allowed";
    fields["lastStartStatus"] = lastStartStatus_ ? std::to_string(*lastStartStatus_) : "none";
    if (context_) {
        std::lock_guard contextGuard(context_->lock);
        for (auto& [key, value] : context_->diagnosticFields())
            fields[key] = std::move(value);
    }
    return fields;
}

DiagnosticFields SignedArtifactTunnelPacketBridge::memoryDiagnosticFields()
{
    std::lock_guard guard(stateLock_);
    if (!native_ || !nativeHandle_ || !context_)
        return {};
    {
        std::lock_guard contextGuard(context_->lock);
        context_->memorySnapshot.clear();
    }
    if (!native_->requestMemorySnapshotSymbol)
        return {{"goMemorySnapshotSupported", "0"}};
    // Only stateLock is held: the core may deliver the snapshot event from inside this call.
    const std::int32_t status = native_->requestMemorySnapshotSymbol(nativeHandle_);
    DiagnosticFields fields;
    {
        std::lock_guard contextGuard(context_->lock);
        fields = context_->memorySnapshot;
    }
    fields.emplace("goMemorySnapshotSupported", "1");
    fields.emplace("goMemorySnapshotStatus", std::to_string(status));
    return fields;
}

} // namespace korvel
