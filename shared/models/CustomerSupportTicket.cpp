/*
 * Reads and writes support tickets and their messages as JSON through member tables, as the other
 * models do, but with its own codings for enumerations and dates. A ticket's decode goes through
 * its table, where each entry fetches one key; enumeration entries pass the text to a FromRawValue
 * function, and date entries go to decodeSupportServiceDate. Encoding runs the other way through
 * rawValue and encodeDate. The two sets of text conversions are written by hand, so a new
 * enumerator has to be added to both. Failures are thrown as DecodingError.
 */
#include "shared/models/CustomerSupportTicket.h"

#include "shared/models/ModelCoding.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

// Looks up the text under key and converts it with the function passed in. With key "status",
// "in_progress" gives inProgress, while "closed" throws an error that names the key and quotes the
// text.
template <class E>
E decodeRaw(const JsonObjectReader& r, const char* key, std::optional<E> (*fromRaw)(std::string_view))
{
    auto raw = r.required<std::string>(key);
    auto value = fromRaw(raw);
    if (!value)
        throw DecodingError(DecodingError::Case::dataCorrupted, key, "Unknown value \"" + raw + "\"");
    return *value;
}

// Enumerations of the support service travel as their raw texts; an unknown text fails.
template <class E, std::optional<E> (*fromRaw)(std::string_view)> struct RawTextCoding {
    // T has to be given by the caller but is not used: the result type is fixed by E, the
    // enumeration this coding was instantiated for.
    template <class T> static E required(const JsonObjectReader& r, std::string_view key)
    {
        // The key is copied into a std::string because a string_view need not end in a null
        // character. The temporary lives until the full call is over, so the pointer stays valid
        // inside decodeRaw.
        return decodeRaw(r, std::string(key).c_str(), fromRaw);
    }
    // The overload of rawValue is chosen by E, so one template serves all three enumerations.
    static JsonValue encode(E value) { return rawValue(value); }
};

// The service may write its dates with a fraction of a second; what we write stays whole seconds.
struct SupportServiceDateCoding {
    template <class T> static Date required(const JsonObjectReader& r, std::string_view key)
    {
        // decodeSupportServiceDate knows only the value and throws with an empty key. Adding the
        // key here lets the error tell createdAt from updatedAt.
        try {
            return decodeSupportServiceDate(r.required<JsonValue>(key));
        } catch (const DecodingError& e) {
            throw e.prefixed(key);
        }
    }
    static JsonValue encode(Date date) { return encodeDate(date, JsonDateStrategy::iso8601); }
};
inline constexpr SupportServiceDateCoding serviceDate{};

} // namespace

// The value has to be a JSON string first; a number, such as a count of seconds, fails in
// decodeJson before any date parsing is tried.
Date decodeSupportServiceDate(const JsonValue& value)
{
    const auto text = decodeJson<std::string>(value);
    if (auto date = text::parseISO8601(text, text::FractionalSeconds::optional))
        return *date;
    throw DecodingError(DecodingError::Case::dataCorrupted, "", "Expected date string to be ISO8601-formatted.");
}

// With two actors a single test is enough. A third actor would come out as "support" until this is
// turned into a switch.
std::string rawValue(CustomerSupportActor value)
{
    return value == CustomerSupportActor::customer ? "customer" : "support";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a status is added.
std::string rawValue(CustomerSupportTicketStatus value)
{
    switch (value) {
    case CustomerSupportTicketStatus::open:
        return "open";
    case CustomerSupportTicketStatus::inProgress:
        return "in_progress";
    case CustomerSupportTicketStatus::waiting:
        return "waiting";
    case CustomerSupportTicketStatus::resolved:
        return "resolved";
    }
    // Reached only by a value outside the named enumerators, for example one made by a cast; the
    // result is then an empty text, which the reverse function does not accept.
    return {};
}

std::string rawValue(CustomerSupportTicketPriority value)
{
    switch (value) {
    case CustomerSupportTicketPriority::low:
        return "low";
    case CustomerSupportTicketPriority::normal:
        return "normal";
    case CustomerSupportTicketPriority::high:
        return "high";
    case CustomerSupportTicketPriority::urgent:
        return "urgent";
    }
    return {};
}

// The match is exact, including letter case, so "Customer" gives nullopt. The caller decides
// whether that is an error.
std::optional<CustomerSupportActor> customerSupportActorFromRawValue(std::string_view raw)
{
    if (raw == "customer")
        return CustomerSupportActor::customer;
    if (raw == "support")
        return CustomerSupportActor::support;
    return std::nullopt;
}

// Has to mirror rawValue for the same type: a text written there but not listed here could be
// encoded and then not read back.
std::optional<CustomerSupportTicketStatus> customerSupportTicketStatusFromRawValue(std::string_view raw)
{
    if (raw == "open")
        return CustomerSupportTicketStatus::open;
    if (raw == "in_progress")
        return CustomerSupportTicketStatus::inProgress;
    if (raw == "waiting")
        return CustomerSupportTicketStatus::waiting;
    if (raw == "resolved")
        return CustomerSupportTicketStatus::resolved;
    return std::nullopt;
}

std::optional<CustomerSupportTicketPriority> customerSupportTicketPriorityFromRawValue(std::string_view raw)
{
    if (raw == "low")
        return CustomerSupportTicketPriority::low;
    if (raw == "normal")
        return CustomerSupportTicketPriority::normal;
    if (raw == "high")
        return CustomerSupportTicketPriority::high;
    if (raw == "urgent")
        return CustomerSupportTicketPriority::urgent;
    return std::nullopt;
}

// For a status that stands alone as a JSON value rather than under a key of a ticket, hence the
// empty key in the error. A caller that knows the key can add it with prefixed, as the date coding
// does.
CustomerSupportTicketStatus decodeCustomerSupportTicketStatus(const JsonValue& value)
{
    auto raw = decodeJson<std::string>(value);
    auto status = customerSupportTicketStatusFromRawValue(raw);
    if (!status)
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "Unknown status \"" + raw + "\"");
    return *status;
}

namespace {

// The JSON members of the support records, each named once.
constexpr auto customerSupportMessageMembers = std::tuple{
    modelcoding::required("id", &CustomerSupportMessage::id),
    modelcoding::required("actor", &CustomerSupportMessage::actor,
                          RawTextCoding<CustomerSupportActor, &customerSupportActorFromRawValue>{}),
    modelcoding::required("body", &CustomerSupportMessage::body, modelcoding::shownText),
    modelcoding::required("createdAt", &CustomerSupportMessage::createdAt, serviceDate),
};

constexpr auto customerSupportTicketMembers = std::tuple{
    modelcoding::required("id", &CustomerSupportTicket::id),
    modelcoding::required("subject", &CustomerSupportTicket::subject, modelcoding::shownText),
    modelcoding::required("status", &CustomerSupportTicket::status,
                          RawTextCoding<CustomerSupportTicketStatus, &customerSupportTicketStatusFromRawValue>{}),
    modelcoding::required("priority", &CustomerSupportTicket::priority,
                          RawTextCoding<CustomerSupportTicketPriority, &customerSupportTicketPriorityFromRawValue>{}),
    modelcoding::required("assigned", &CustomerSupportTicket::assigned),
    modelcoding::required("createdAt", &CustomerSupportTicket::createdAt, serviceDate),
    modelcoding::required("updatedAt", &CustomerSupportTicket::updatedAt, serviceDate),
    modelcoding::required("messages", &CustomerSupportTicket::messages),
};

} // namespace

CustomerSupportMessage CustomerSupportMessage::decode(const JsonValue& value)
{
    return modelcoding::decodeRecord<CustomerSupportMessage>(value, customerSupportMessageMembers);
}

JsonValue CustomerSupportMessage::encode() const
{
    return modelcoding::encodeRecord(*this, customerSupportMessageMembers);
}

// The messages are records with their own table. A message with an unknown actor makes the whole
// ticket fail, as nothing here catches the error and skips the entry.
CustomerSupportTicket CustomerSupportTicket::decode(const JsonValue& value)
{
    return modelcoding::decodeRecord<CustomerSupportTicket>(value, customerSupportTicketMembers);
}

// A ticket read with fractional dates may differ from its own decoded copy: a createdAt ending in
// .750 is written in whole seconds, and operator== compares the dates.
JsonValue CustomerSupportTicket::encode() const
{
    return modelcoding::encodeRecord(*this, customerSupportTicketMembers);
}

} // namespace korvel
