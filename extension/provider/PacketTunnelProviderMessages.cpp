#include "extension/provider/PacketTunnelProvider.h"

#include "extension/core/NativeTunnelMemoryDiagnostics.h"
#include "extension/provider/TunnelSessionOwner.h"
#include "shared/models/TunnelRuntimeIdentity.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <mutex>

namespace korvel {
namespace {

std::optional<DirectTunnelJournalRequest> decodeJournalRequest(const Bytes& message)
{
    try {
        auto request = DirectTunnelJournalRequest::decode(parseJson(message));
        if (request.command == DirectTunnelJournalRequest::journalCommand ||
            request.command == DirectTunnelJournalRequest::purgeCommand) {
            return request;
        }
    } catch (...) {
    }
    return std::nullopt;
}

struct DiagnosticsRequest {
    bool includeMemory = false;
    // The journal read that rides along, so a start's check needs one round trip instead of two.
    std::optional<DirectTunnelJournalRequest> journal;
};

// The diagnostics request: "command", an optional "includeMemory" and an optional journal request; nullopt when
// it is not that shape.
std::optional<DiagnosticsRequest> decodeDiagnosticsRequest(const Bytes& message)
{
    try {
        const JsonValue json = parseJson(message);
        const JsonObjectReader reader(json);
        if (reader.required<std::string>("command") != "diagnostics")
            return std::nullopt;
        DiagnosticsRequest request{reader.optional<bool>("includeMemory").value_or(false), std::nullopt};
        if (const JsonValue* journal = reader.find(DirectTunnelJournalRequest::diagnosticsMember)) {
            auto asked = DirectTunnelJournalRequest::decode(*journal);
            if (asked.command != DirectTunnelJournalRequest::journalCommand)
                return std::nullopt;
            request.journal = std::move(asked);
        }
        return request;
    } catch (...) {
        return std::nullopt;
    }
}

// Whether a stored record of the session may be read or purged for the user whose profile was messaged: only
// its owner's. A record stored before owners were kept has none: it may be purged (the application clears the
// sessions it ended before then), never read.
bool mayUse(const std::string& sessionId, uid_t asker, bool purge)
{
    const auto owner = TunnelSessionOwner::load(sessionId);
    return owner ? *owner == asker : purge;
}

// The host's copy of the session's active record, for a journal request, without the account's session token
// (the application holds its own); nullopt when the stored record is of another session, attempt or user, or
// cannot be read.
std::optional<DirectTunnelJournalReply> journalReply(const DirectTunnelJournalRequest& request, uid_t asker)
{
    try {
        auto record =
            TunnelLeaseJournalStore::forTunnelSession(request.sessionId).load(TunnelLeaseJournalSlot::active());
        if (record && (record->tunnelSessionId != request.sessionId || record->journalId != request.journalId))
            return std::nullopt;
        if (record && !mayUse(request.sessionId, asker, false))
            return std::nullopt;
        if (record)
            record->sessionToken.clear();
        DirectTunnelJournalReply reply;
        reply.journal = std::move(record);
        return reply;
    } catch (...) {
        return std::nullopt;
    }
}

TunnelRuntimeIdentity runtimeIdentity(const TunnelConfiguration& configuration)
{
    return {configuration.sessionId,  configuration.nodeId,
            configuration.protocol,   configuration.coreProfile.configVersion,
            configuration.region,     configuration.city,
            configuration.countryCode};
}

} // namespace

void PacketTunnelProvider::handleAppMessage(Bytes message, MessageCompletion completion)
{
    dispatchAppMessage(message, completion);
}

void PacketTunnelProvider::dispatchAppMessage(const Bytes& message, const MessageCompletion& completion)
{
    const auto answer = [&completion](std::optional<Bytes> reply) {
        if (completion)
            completion(std::move(reply));
    };

    if (const auto request = decodeJournalRequest(message)) {
        try {
            const uid_t asker = profileOwner();
            if (request->command == DirectTunnelJournalRequest::journalCommand) {
                const auto reply = journalReply(*request, asker);
                return answer(reply ? std::optional<Bytes>(writeJsonBytes(reply->encode())) : std::nullopt);
            }
            const auto store = TunnelLeaseJournalStore::forTunnelSession(request->sessionId);
            const auto slot = TunnelLeaseJournalSlot::active();
            const auto record = store.load(slot);
            if (record && (record->tunnelSessionId != request->sessionId || record->journalId != request->journalId)) {
                return answer(std::nullopt);
            }
            if (record && !mayUse(request->sessionId, asker, true))
                return answer(std::nullopt);
            {
                std::lock_guard lock(networkPathRecovery.lock);
                if (directSessionId == request->sessionId && !directWriterDrained)
                    return answer(std::nullopt);
            }
            if (record) {
                ReviewSafeWireGuardIdentityStore().deleteIdentity(record->clientPublicKeyBase64);
                store.remove(slot, record->journalId);
                // "removed" only once the record is really gone; a later purge finishes the job.
                if (store.load(slot))
                    return answer(std::nullopt);
            }
            // The owner goes after the record (a purge that stops in between finishes with the next one); without
            // a record, only the asker's own.
            if (TunnelSessionOwner::load(request->sessionId) == asker)
                TunnelSessionOwner::remove(request->sessionId);
            DirectTunnelJournalReply reply;
            reply.removed = true;
            return answer(writeJsonBytes(reply.encode()));
        } catch (...) {
            return answer(std::nullopt);
        }
    }

    const auto diagnostics = decodeDiagnosticsRequest(message);
    if (!diagnostics)
        return answer(std::nullopt);
    std::optional<Bytes> reply;
    {
        std::lock_guard lock(networkPathRecovery.lock);
        reply = makeDiagnosticsReply(diagnostics->includeMemory);
    }
    // A journal that cannot be given leaves the member out: the application then asks for it alone and gets
    // that message's refusal.
    if (reply && diagnostics->journal) {
        if (const auto journal = journalReply(*diagnostics->journal, profileOwner())) {
            try {
                JsonValue combined = parseJson(*reply);
                combined[DirectTunnelJournalRequest::diagnosticsReplyMember] = journal->encode();
                reply = writeJsonBytes(combined);
            } catch (...) {
                // The diagnostics answer stands alone.
            }
        }
    }
    answer(std::move(reply));
}

std::optional<Bytes> PacketTunnelProvider::makeDiagnosticsReply(bool includeMemory)
{
    std::lock_guard lock(networkPathRecovery.lock);
    if (!core)
        return std::nullopt;
    try {
        auto fields = core->diagnosticFields();
        for (auto& [key, value] : lifecycleCounters.diagnosticFields())
            fields.emplace(key, value);
        if (includeMemory) {
            for (auto& [key, value] :
                 NativeTunnelMemoryDiagnostics::processMemoryFields(core->memoryDiagnosticFields())) {
                fields[key] = value;
            }
        }
        const auto status = core->status();
        const bool authenticated = core->authenticatedDataPlane();
        const auto counters = core->byteCounters();

        JsonValue reply = JsonValue::object();
        reply["status"] = std::string(rawValue(status));
        reply["authenticatedDataPlane"] = authenticated;
        JsonValue fieldObject = JsonValue::object();
        for (const auto& [key, value] : fields)
            fieldObject[key] = value;
        reply["fields"] = std::move(fieldObject);
        reply["byteCounters"] = counters.encode();
        if (activeConfiguration)
            reply["identity"] = runtimeIdentity(*activeConfiguration).encode();
        return writeJsonBytes(reply);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace korvel
