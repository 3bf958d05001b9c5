#include "shared/tunnel/DirectTunnelJournalReply.h"

#include "shared/tunnel/TunnelLeaseJournalError.h"

namespace korvel {
namespace {

bool isUsablePhase(TunnelLeaseJournalPhase phase)
{
    return phase == TunnelLeaseJournalPhase::prepared || phase == TunnelLeaseJournalPhase::active;
}

std::optional<Date> expiry(const TunnelLeaseJournalRecord& record)
{
    if (!record.expiresAt)
        return std::nullopt;
    return TunnelLeaseJournalRecord::parseISO8601(*record.expiresAt);
}

} // namespace

DirectTunnelJournalReply DirectTunnelJournalReply::decode(const JsonValue& value)
{
    const JsonObjectReader reader(value);
    DirectTunnelJournalReply reply;
    if (const JsonValue* journal = reader.find("journal"); journal && !journal->is_null()) {
        try {
            reply.journal = TunnelLeaseJournalRecord::decode(*journal, JsonDateStrategy::iso8601);
        } catch (const DecodingError& e) {
            throw e.prefixed("journal");
        }
    }
    reply.removed = reader.required<bool>("removed");
    return reply;
}

JsonValue DirectTunnelJournalReply::encode() const
{
    JsonValue object = JsonValue::object();
    if (journal)
        object["journal"] = journal->encode(JsonDateStrategy::iso8601);
    object["removed"] = removed;
    return object;
}

TunnelLeaseJournalRecord
DirectTunnelJournalReply::verifiedJournal(const TunnelLeaseJournalRecord& incoming,
                                          const std::optional<TunnelLeaseJournalRecord>& stored)
{
    using E = TunnelLeaseJournalError;
    const auto incomingExpiry = expiry(incoming);
    if (!incoming.isCompleteLeaseBinding() || !isUsablePhase(incoming.phase) || !incomingExpiry) {
        throw E(E::Case::invalidRecord);
    }
    if (!stored)
        return incoming;
    const auto storedExpiry = expiry(*stored);
    if (!stored->isCompleteLeaseBinding() || !stored->hasSameRevocationBinding(incoming) ||
        !isUsablePhase(stored->phase) || !storedExpiry) {
        throw E(E::Case::recordConflict);
    }
    if (*storedExpiry > *incomingExpiry)
        return *stored;
    if (*storedExpiry == *incomingExpiry && !(stored->updatedAt < incoming.updatedAt))
        return *stored;
    if (*incomingExpiry > *storedExpiry) {
        if (!incoming.latestRenewal)
            throw E(E::Case::invalidRecord);
        return incoming;
    }
    return incoming;
}

} // namespace korvel
