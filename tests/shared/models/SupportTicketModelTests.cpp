/*
 * Checks how support tickets are read from the service's JSON and written back. The tests start
 * from one valid ticket, change a copy of it and look at the decoded record, the encoded JSON or
 * the DecodingError. Reading is strict about names, types and enumeration texts but ignores
 * unknown keys, and dates are compared as instants, whatever offset they were written with. The
 * list and creation answers are tested around the same ticket.
 */
#include "shared/api/SupportWireRecords.h"
#include "shared/models/CustomerSupportTicket.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;

namespace {

// "extra" and "x" are unknown keys, one on the ticket and one on a message. They must neither fail
// the decoding nor come back when the ticket is encoded.
const char* ticketJson = R"({"id":"ticket-0001","subject":"Disconnects","status":"in_progress","priority":"high",
    "assigned":true,"createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:10:00Z","extra":"ignored",
    "messages":[{"id":"m1","actor":"customer","body":"It drops","createdAt":"2026-12-19T05:00:00Z","x":1},
                {"id":"m2","actor":"support","body":"Looking","createdAt":"2026-12-19T05:10:00Z"}]})";

JsonValue ticket()
{
    return parseJson(ticketJson);
}

TEST(SupportTicketModelTest, ReadsAndWritesBack)
{
    const CustomerSupportTicket read = CustomerSupportTicket::decode(ticket());
    EXPECT_EQ(read.status, CustomerSupportTicketStatus::inProgress);
    EXPECT_EQ(read.priority, CustomerSupportTicketPriority::high);
    EXPECT_TRUE(read.assigned);
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_EQ(read.messages[1].actor, CustomerSupportActor::support);
    EXPECT_EQ(read.updatedAt.timeIntervalSince(read.createdAt), 600);

    const JsonValue written = read.encode();
    // Comparing the text rather than the JSON value also fixes the order of the members.
    EXPECT_EQ(written.dump(),
              R"({"id":"ticket-0001","subject":"Disconnects","status":"in_progress","priority":"high",)"
              R"("assigned":true,"createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:10:00Z",)"
              R"("messages":[{"id":"m1","actor":"customer","body":"It drops","createdAt":"2026-12-19T05:00:00Z"},)"
              R"({"id":"m2","actor":"support","body":"Looking","createdAt":"2026-12-19T05:10:00Z"}]})");
    EXPECT_EQ(CustomerSupportTicket::decode(written), read);
}

TEST(SupportTicketModelTest, DatesWithAFractionOrAnOffsetRead)
{
    JsonValue json = ticket();
    json["updatedAt"] = "2026-12-19T05:10:00.750Z";
    // 14:00 at +09:00 is 05:00 UTC, so this is the same instant the fixture already had,
    // 1797656400.
    json["createdAt"] = "2026-12-19T14:00:00+09:00";
    // Six fraction digits only have to be accepted here; the value read is not compared.
    json["messages"][0]["createdAt"] = "2026-12-19T05:00:00.123456Z";
    const CustomerSupportTicket read = CustomerSupportTicket::decode(json);
    // Ten minutes after createdAt plus the fraction: 1797656400 + 600 + 0.75. The fraction can be
    // held exactly in a double, so plain equality works. Encoding later drops it instead of
    // rounding up to 05:10:01.
    EXPECT_EQ(read.updatedAt.timeIntervalSince1970(), 1797657000.75);
    EXPECT_EQ(read.createdAt.timeIntervalSince1970(), 1797656400);
    // What is written stays whole seconds.
    EXPECT_EQ(read.encode()["updatedAt"], "2026-12-19T05:10:00Z");
}

TEST(SupportTicketModelTest, StrictReading)
{
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> change;
    };
    // Each change breaks one thing in an otherwise valid ticket, so the error can have no other
    // cause. The number given for createdAt is even the right instant and is still refused,
    // because a date must be a text.
    const Case cases[] = {
        {"status as its case name", [](JsonValue& t) { t["status"] = "inProgress"; }},
        {"status in another case", [](JsonValue& t) { t["status"] = "OPEN"; }},
        {"status outside the table", [](JsonValue& t) { t["status"] = "closed"; }},
        {"priority outside the table", [](JsonValue& t) { t["priority"] = "medium"; }},
        {"assigned as a string", [](JsonValue& t) { t["assigned"] = "true"; }},
        {"no messages", [](JsonValue& t) { t.erase("messages"); }},
        {"messages null", [](JsonValue& t) { t["messages"] = nullptr; }},
        {"no subject", [](JsonValue& t) { t.erase("subject"); }},
        {"a date without zone", [](JsonValue& t) { t["updatedAt"] = "2026-12-19T05:10:00"; }},
        {"a date as a number", [](JsonValue& t) { t["createdAt"] = 1797656400; }},
        {"a message by a third actor", [](JsonValue& t) { t["messages"][1]["actor"] = "bot"; }},
        {"a message without a body", [](JsonValue& t) { t["messages"][0].erase("body"); }},
        {"Id instead of id",
         [](JsonValue& t) {
             // The value is copied before the old key is erased; the other way round there would
             // be nothing left to copy.
             t["Id"] = t["id"];
             t.erase("id");
         }},
    };
    for (const auto& c : cases) {
        JsonValue json = ticket();
        c.change(json);
        EXPECT_THROW(CustomerSupportTicket::decode(json), DecodingError) << c.name;
    }
    // An empty list is a valid ticket without messages, unlike the missing and null lists above.
    JsonValue empty = ticket();
    empty["messages"] = JsonValue::array();
    EXPECT_TRUE(CustomerSupportTicket::decode(empty).messages.empty());
}

TEST(SupportTicketModelTest, OneBadTicketFailsTheList)
{
    JsonValue bad = ticket();
    bad["id"] = "ticket-0002";
    bad["priority"] = "critical";
    JsonValue list = JsonValue::object();
    // The first two tickets share an id, and the list still decodes once the third is gone:
    // duplicates are not refused.
    list["tickets"] = JsonValue::array({ticket(), ticket(), bad});
    EXPECT_THROW(SupportTicketListResponse::decode(list), DecodingError);
    list["tickets"].erase(2);
    EXPECT_EQ(SupportTicketListResponse::decode(list).tickets.size(), 2u);
}

TEST(SupportTicketModelTest, Equality)
{
    const CustomerSupportTicket a = CustomerSupportTicket::decode(ticket());
    CustomerSupportTicket lastBody = a;
    lastBody.messages[1].body = "Looking into it";
    CustomerSupportTicket swapped = a;
    // Same messages in another order: equality depends on the order too.
    std::swap(swapped.messages[0], swapped.messages[1]);
    EXPECT_NE(a, lastBody);
    EXPECT_NE(a, swapped);
    JsonValue offset = ticket();
    offset["createdAt"] = "2026-12-19T14:00:00+09:00";
    EXPECT_EQ(CustomerSupportTicket::decode(offset), a) << "the same instant";
}

TEST(SupportTicketModelTest, CreationAnswerReadsAFraction)
{
    JsonValue answer = JsonValue::object();
    answer["id"] = "ticket-0001";
    answer["status"] = "open";
    answer["subject"] = "Disconnects";
    answer["createdAt"] = "2026-12-19T05:00:00.500Z";
    // The nested ticket has its own createdAt without a fraction, so the .5 below can only come
    // from the outer date. Its status also differs from the outer "open", which decoding accepts.
    answer["ticket"] = ticket();
    EXPECT_EQ(SupportTicketResponse::decode(answer).createdAt.timeIntervalSince1970(), 1797656400.5);
}

} // namespace
