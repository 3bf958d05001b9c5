#include "shared/tunnel/DirectTunnelJournalRequest.h"

namespace korvel {

DirectTunnelJournalRequest DirectTunnelJournalRequest::decode(const JsonValue& value)
{
    const JsonObjectReader reader(value);
    return {reader.required<std::string>("command"), reader.required<std::string>("sessionId"),
            reader.required<std::string>("journalId")};
}

JsonValue DirectTunnelJournalRequest::encode() const
{
    return JsonObjectWriter().set("command", command).set("sessionId", sessionId).set("journalId", journalId).take();
}

} // namespace korvel
