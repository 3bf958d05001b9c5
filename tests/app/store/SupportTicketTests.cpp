/*
 * Runs the store's support part against a fake service and checks three things together: what the
 * store publishes, what it sends and what it leaves in the keychain. The fixture boots a store,
 * remembers its account and empties the request log, so the counts and keys in a test belong to
 * that test's own calls. Tests steer the service with queued answers, held requests and lost
 * answers, then compare idempotency keys to tell a resent request from a new one. Two journals,
 * one for creation and one for replies, carry a pending key across a failure or a relaunch. The
 * fake's own ticket and message counts show whether a repeat had a second effect.
 */
#include "tests/app/store/StoreTestSupport.h"

#include "app/copy/AppCopy.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace korvel::test {
namespace {

const AppCopy& english()
{
    return AppCopy::forLanguage(AppLanguage::english);
}

// Picks the expected English text by member pointer and wraps it in an optional, the type the
// store's message properties hold. One comparison thus checks both that a text is shown and which
// one it is.
std::optional<std::string> text(std::string_view AppCopy::*field)
{
    return std::string(english().*field);
}

// The properties a refused call must leave alone. Tests filter a PublishedLog with this list and
// expect nothing, which also catches a property set again to the value it had.
const std::vector<std::string> supportProperties{"message",
                                                 "supportTicketMessage",
                                                 "supportThreadMessage",
                                                 "supportTickets",
                                                 "isSupportTicketSubmitting",
                                                 "isSupportTicketsLoading",
                                                 "isSupportReplySubmitting"};

// The second argument is an offset in seconds from a fixed base: 40 is newer than 30, and -100
// lies before the base. The creation date is the same for all tickets made here, so an expected
// order can come only from the update date or from the order of insertion.
CustomerSupportTicket ticket(std::string id, double updatedSeconds, std::string subject = "Subject")
{
    CustomerSupportTicket t;
    t.id = std::move(id);
    t.subject = std::move(subject);
    t.createdAt = Date::fromUnixSeconds(1797650000);
    t.updatedAt = Date::fromUnixSeconds(1797650000 + updatedSeconds);
    return t;
}

// Joins id and subject, as in "b:B2", so that a list holding the right ids but an outdated copy of
// a ticket still fails the comparison.
std::vector<std::string> ids(const std::vector<CustomerSupportTicket>& tickets)
{
    std::vector<std::string> out;
    for (const auto& t : tickets)
        out.push_back(t.id + ":" + t.subject);
    return out;
}

class SupportTicketTest : public StoreTest {
protected:
    // The member initialisers have run by now, so the fake support service already stands over
    // `service` when the store boots. The account ID exists only after bootstrap(), hence the
    // order; clearing the log last keeps the startup requests out of the counts.
    SupportTicketTest()
    {
        bootstrap();
        account = *store->accountId.get();
        service.clearRequests();
    }

    std::size_t count(const std::string& method, const std::string& path) const
    {
        return service.requests(method, path).size();
    }
    // Returns the keys in sending order with repeats kept, so a retry shows up as equal
    // neighbours. The header is dereferenced unchecked: use this only for paths whose POSTs carry
    // a key.
    std::vector<std::string> keysSent(const std::string& path) const
    {
        std::vector<std::string> keys;
        for (const auto& request : service.requests("POST", path))
            keys.push_back(*request.header("Idempotency-Key"));
        return keys;
    }

    // The relaunch after the process ended: a new store over the same keychain and preferences.
    void relaunch()
    {
        store = makeStore();
        bootstrap();
        // A failed ASSERT in a helper leaves the helper, not the calling test. The same account
        // must come back, because the paths and tickets the tests compare are tied to it.
        ASSERT_EQ(store->accountId.get(), account);
        // Keys sent before the relaunch are gone after this line; a test that compares old and new
        // keys has to copy the old ones first.
        service.clearRequests();
    }

    // The defaults matter: two calls without arguments submit identical texts, which is how the
    // tests ask whether a repeat takes the pending key or a new one.
    bool create(const std::string& subject = "Disconnects", const std::string& message = "It drops every hour.")
    {
        return runUntilDone(store->support().create(subject, message));
    }

    // Empty when no entry is stored. The tests look only at whether an entry exists, not at its
    // contents.
    std::optional<std::string> journal(const char* key) const { return credentialStore->string(key); }

    // The list the service answers next, taken in by a refresh.
    void listedByTheService(const std::vector<CustomerSupportTicket>& tickets)
    {
        JsonValue answer = JsonValue::object();
        // Set explicitly so that a call without tickets still answers with an empty array instead
        // of leaving the member out.
        answer["tickets"] = JsonValue::array();
        for (const auto& t : tickets)
            answer["tickets"].push_back(t.encode());
        service.enqueue("GET", FakeSupportService::ticketsPath, FakeAnswer::json(200, answer.dump()));
        ASSERT_TRUE(runUntilDone(store->support().refresh()));
    }
    // Only these tickets shown, as merged one by one, and no text.
    void showOnly(const std::vector<CustomerSupportTicket>& tickets)
    {
        // Has to come before the merges, since it empties the list as well as the texts. Merging
        // alone would add to whatever an earlier step had left.
        store->support().forgetAccount();
        for (const auto& t : tickets)
            store->support().merge(t);
    }

    // Keeps the tickets and messages it accepted, so ticketCount() tells a request that was
    // repeated from one that took effect twice.
    FakeSupportService support{service};
    std::string account;
};

// A merge takes the incoming copy even when it is older than the listed one: "a" at 30 is replaced
// by "a" at 5 and drops behind "b" at 10. On equal dates the newcomer goes last among its equals,
// so "d" at 20 lands after "a" and "b" and before "c" at 10.
TEST_F(SupportTicketTest, MergeReplacesByIdAndKeepsNewestFirst)
{
    struct Case {
        const char* name;
        std::vector<CustomerSupportTicket> listed;
        CustomerSupportTicket incoming;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty list", {}, ticket("t-new", 5, "N"), {"t-new:N"}},
        {"new id lands by its date",
         {ticket("a", 30, "A"), ticket("b", 10, "B")},
         ticket("c", 20, "C"),
         {"a:A", "c:C", "b:B"}},
        {"listed id moves to the head",
         {ticket("a", 30, "A"), ticket("b", 10, "B")},
         ticket("b", 40, "B2"),
         {"b:B2", "a:A"}},
        {"listed id moves to the end",
         {ticket("a", 30, "A"), ticket("b", 10, "B")},
         ticket("a", 5, "A2"),
         {"b:B", "a:A2"}},
        {"equal dates: after the others, whose order stays",
         {ticket("a", 20, "A"), ticket("b", 20, "B"), ticket("c", 10, "C")},
         ticket("d", 20, "D"),
         {"a:A", "b:B", "d:D", "c:C"}},
    };
    for (const auto& c : cases) {
        // The refresh replaces the whole list, so tickets of the previous case cannot leak into
        // this one.
        listedByTheService(c.listed);
        store->support().merge(c.incoming);
        EXPECT_EQ(ids(store->supportTickets.get()), c.expected) << c.name;
    }
}

// Lengths are measured after trimming. " a\n" counts as one letter and is refused, while 4000
// letters followed by a blank and a line break still pass as 4000. The subject is judged first:
// with both fields faulty, the refusal names the subject.
TEST_F(SupportTicketTest, CreationRefusalsNameTheFaultyField)
{
    const std::string subject120(120, 's');
    const std::string message4000(4000, 'm');
    // Four bytes in UTF-8 and a single code point. It passes as a subject where the single letter
    // "a" does not, so the minimum of two is not counted in code points.
    const std::string emoji = "\xF0\x9F\x98\x80"; // outside the BMP: two UTF-16 units
    struct Case {
        const char* name;
        std::string subject;
        std::string message;
        std::optional<std::string> refusal; // none: sent
    };
    const Case cases[] = {
        {"one-letter subject", "a", "A fine message", text(&AppCopy::supportSubjectRequirement)},
        {"one-letter subject, empty message", " a\n", "", text(&AppCopy::supportSubjectRequirement)},
        {"subject of 121", subject120 + "s", "A fine message", text(&AppCopy::supportSubjectRequirement)},
        {"valid subject, one-letter message", "Hello", "m", text(&AppCopy::supportMessageRequirement)},
        {"message of 4001", "Hello", message4000 + "m", text(&AppCopy::supportMessageRequirement)},
        {"blank message", "Hello", " \n\t\u3000", text(&AppCopy::supportMessageRequirement)},
        {"two letters among blanks", "  ab \n", "A fine message", std::nullopt},
        {"one emoji is two units", emoji, "A fine message", std::nullopt},
        {"subject of 120, message of 4000", subject120, message4000 + " \n", std::nullopt},
    };
    for (const auto& c : cases) {
        // An earlier line the refusal must replace.
        ASSERT_FALSE(store->requireDataUseDisclosure());
        // Clears the ticket text and the list of the case before, so the text checked below must
        // come from this call.
        store->support().forgetAccount();
        // The request log grows over the cases, so each one compares against its own starting
        // count instead of an absolute number.
        const std::size_t before = count("POST", FakeSupportService::ticketsPath);
        const bool sent = create(c.subject, c.message);
        EXPECT_EQ(sent, !c.refusal) << c.name;
        EXPECT_EQ(count("POST", FakeSupportService::ticketsPath), before + (c.refusal ? 0 : 1)) << c.name;
        // The flag must be down after a refusal as well as after a sent request, or the next
        // creation would be turned away as a second one.
        EXPECT_FALSE(store->isSupportTicketSubmitting.get()) << c.name;
        if (c.refusal) {
            EXPECT_EQ(store->message.get(), c.refusal) << c.name;
            EXPECT_EQ(store->supportTicketMessage.get(), c.refusal) << c.name;
        }
    }
    // What went out was trimmed; inner white space stays.
    const auto requests = service.requests("POST", FakeSupportService::ticketsPath);
    // The first request sent is the "two letters among blanks" case, the refused ones before it
    // having sent nothing. The last is the 4000-letter message, whose trailing blank and line
    // break must be gone.
    const JsonValue body = parseJson(requests.front().body);
    EXPECT_EQ(body["subject"], "ab");
    EXPECT_EQ(body["accountId"], account);
    EXPECT_EQ(parseJson(requests.back().body)["message"], message4000);
}

// An empty account ID passes the part's guards; the API client refuses it before sending.
TEST_F(SupportTicketTest, AnEmptyAccountIdIsRefusedBeforeItIsSent)
{
    PersistedCredentialSnapshot emptyId;
    // Present but empty, which differs from an absent ID: a check that merely asks whether the
    // optional has a value lets it through.
    emptyId.accountId = std::string();
    emptyId.deviceId = "dev";
    emptyId.sessionToken = "sess";
    testAccess(*store).credentials().applySnapshot(emptyId);
    const std::size_t before = count("POST", FakeSupportService::ticketsPath);
    EXPECT_FALSE(create());
    EXPECT_EQ(count("POST", FakeSupportService::ticketsPath), before);
    // The general failure text, not one of the two requirement texts: the subject and message were
    // fine, so neither field is to blame.
    EXPECT_EQ(store->supportTicketMessage.get(), text(&AppCopy::supportIssue));
}

TEST_F(SupportTicketTest, CreationTakesTheTicketInAndClosesItsJournal)
{
    // Dated before the base so that the new ticket has to be placed ahead of it; with an empty
    // list the check on front() would say nothing about order.
    showOnly({ticket("ticket-older", -100, "Older")});
    // Opened after showOnly(), whose clearing and merging would otherwise appear in the recorded
    // sequence.
    PublishedLog log(*store);
    EXPECT_TRUE(create());
    EXPECT_EQ(store->supportTicketMessage.get(), text(&AppCopy::supportTicketOpened));
    EXPECT_EQ(store->message.get(), text(&AppCopy::supportTicketOpened));
    EXPECT_FALSE(store->isSupportTicketSubmitting.get());
    ASSERT_EQ(store->supportTickets.get().size(), 2u);
    EXPECT_EQ(store->supportTickets.get().front().id, "ticket-0001");
    EXPECT_EQ(store->supportTickets.get().front().messages.size(), 1u);
    EXPECT_FALSE(journal(SupportRequestIdempotencyJournalStorage::createJournalKey));
    // A successful creation is followed by exactly one load of the account's service status. A
    // dropped answer, tested further down, must not cause one.
    EXPECT_EQ(count("GET", "/v1/accounts/" + account + "/service-status"), 1u);
    // The ticket is listed before the outcome is told, and the flag falls last.
    EXPECT_EQ(log.only({"supportTickets", "message", "supportTicketMessage", "isSupportTicketSubmitting"}),
              (std::vector<std::string>{"isSupportTicketSubmitting", "supportTicketMessage", "supportTickets",
                                        "message", "supportTicketMessage", "isSupportTicketSubmitting"}));

    // After a success the same text is a new ticket.
    EXPECT_TRUE(create());
    EXPECT_EQ(support.ticketCount(), 2u);
    const auto keys = keysSent(FakeSupportService::ticketsPath);
    ASSERT_EQ(keys.size(), 2u);
    // The first success closed the journal, so identical text no longer finds a pending key and
    // gets a fresh one.
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(keys[0].rfind("korvel-support-create:", 0), 0u);
}

// Three attempts at one creation share a single key: a refusal by the service, an answer that
// contradicts itself, then a success. Both failures leave the journal in place, since the client
// cannot conclude from them that the request is finished.
TEST_F(SupportTicketTest, FailedCreationKeepsItsKeyForTheRetry)
{
    // A queued answer takes the place of the fake's own handling, so this attempt makes no ticket.
    // That is why the final ticket count is one.
    service.enqueue("POST", FakeSupportService::ticketsPath, FakeAnswer::error(429, "too_many_requests", "Slow down."));
    EXPECT_FALSE(create());
    EXPECT_EQ(store->supportTicketMessage.get(), text(&AppCopy::supportIssue));
    EXPECT_EQ(store->message.get(), text(&AppCopy::supportIssue));
    EXPECT_TRUE(store->supportTickets.get().empty());
    EXPECT_TRUE(journal(SupportRequestIdempotencyJournalStorage::createJournalKey));

    // An answer whose ticket is not the one it names.
    service.enqueue("POST", FakeSupportService::ticketsPath,
                    FakeAnswer::json(201, R"({"id":"ticket-9999","status":"open","subject":"S",
                        "createdAt":"2026-12-19T05:00:00Z","ticket":{"id":"ticket-0001","subject":"S",
                        "status":"open","priority":"normal","assigned":false,"createdAt":"2026-12-19T05:00:00Z",
                        "updatedAt":"2026-12-19T05:00:00Z","messages":[]}})"));
    // Extra blanks around both texts do not make this a new request: the pending key is matched
    // against the trimmed texts, so the key of the first attempt is sent again.
    EXPECT_FALSE(create("  Disconnects ", "It drops every hour.\n"));
    EXPECT_EQ(store->supportTicketMessage.get(), text(&AppCopy::supportIssue));
    EXPECT_TRUE(store->supportTickets.get().empty());

    EXPECT_TRUE(create());
    const auto keys = keysSent(FakeSupportService::ticketsPath);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[1], keys[2]);
    EXPECT_EQ(support.ticketCount(), 1u);
}

// The second creation has different texts, so it is turned away because one is running, not
// because it repeats the first. It must publish nothing, as the submitting flag and the texts
// belong to the creation still under way.
TEST_F(SupportTicketTest, ACreationRunningRefusesASecond)
{
    service.hold("POST", FakeSupportService::ticketsPath);
    auto first = store->support().create("Disconnects", "It drops every hour.");
    // Turns the event loop until the POST has gone out. Only then is the creation known to be
    // waiting on the held answer when the flag is read.
    ASSERT_TRUE(runEventLoopUntil([&] { return count("POST", FakeSupportService::ticketsPath) > 0; }));
    EXPECT_TRUE(store->isSupportTicketSubmitting.get());
    {
        PublishedLog log(*store);
        EXPECT_FALSE(create("Another", "Another message"));
        EXPECT_TRUE(log.only(supportProperties).empty());
    }
    // A reply and a list load run beside it.
    const std::string other = support.addTicket(account, "Earlier", "First words");
    // Replies are not blocked by a running creation; this one completes while the creation's
    // answer is still held.
    EXPECT_TRUE(runUntilDone(store->support().reply(other, "More words")));
    service.releaseHeld();
    EXPECT_TRUE(runUntilDone(first));
    EXPECT_EQ(count("POST", FakeSupportService::ticketsPath), 1u);
}

// An answer is taken in only if the credentials are still those the request was started with.
// After a change in between, the call returns false, lists nothing and shows no text, whether the
// answer was a success or an error, but its busy flag still falls.
TEST_F(SupportTicketTest, AnswersForChangedCredentialsAreDroppedWithoutText)
{
    // Creation: the service made the ticket, but the store no longer belongs to those credentials.
    EXPECT_FALSE(create("a", "A fine message"));
    // The refusal above was made on purpose to leave a line in the general message, so that the
    // test can see the dropped answer does not overwrite it.
    const auto earlier = store->message.get();
    ASSERT_TRUE(earlier);
    service.hold("POST", FakeSupportService::ticketsPath);
    EXPECT_FALSE(whileHeld("POST", FakeSupportService::ticketsPath,
                           store->support().create("Disconnects", "It drops every hour."), [&] { bumpCredentials(); }));
    EXPECT_FALSE(store->supportTicketMessage.get());
    EXPECT_EQ(store->message.get(), earlier);
    EXPECT_TRUE(store->supportTickets.get().empty());
    EXPECT_FALSE(store->isSupportTicketSubmitting.get());
    // The ticket exists at the service but the store never took the answer in, so the entry stays
    // and a later retry can send the same key.
    EXPECT_TRUE(journal(SupportRequestIdempotencyJournalStorage::createJournalKey));
    EXPECT_EQ(count("GET", "/v1/accounts/" + account + "/service-status"), 0u);

    // The ticket from the dropped creation supplies a real id for the loads below.
    const std::string id = support.tickets(account).front()["id"].get<std::string>();
    struct Load {
        const char* name;
        std::string method;
        std::string path;
        // Holds a function instead of a started task, because each load must begin inside the
        // loop, after its request has been put on hold.
        std::function<Task<bool>()> start;
    };
    const Load loads[] = {
        {"list", "GET", FakeSupportService::ticketsPath, [&] { return store->support().refresh(); }},
        {"open", "GET", FakeSupportService::ticketPath(id), [&] { return store->support().open(id); }},
        {"reply", "POST", FakeSupportService::messagesPath(id),
         [&] { return store->support().reply(id, "Still happening"); }},
    };
    for (const auto& load : loads) {
        // Both outcomes are needed: a dropped success must not change the list, and a dropped
        // failure must not show an error for credentials that are no longer in use.
        for (bool failing : {false, true}) {
            service.clearRequests();
            if (failing)
                service.enqueue(load.method, load.path, FakeAnswer::error(500, "internal", "Broken."));
            showOnly({});
            service.hold(load.method, load.path);
            // Started after showOnly({}), whose own clearing must not count. The log then shows
            // whether the list was published at all, which an empty list at the end would not
            // reveal.
            PublishedLog log(*store);
            EXPECT_FALSE(whileHeld(load.method, load.path, load.start(), [&] { bumpCredentials(); }))
                << load.name << failing;
            EXPECT_FALSE(store->supportThreadMessage.get()) << load.name << failing;
            EXPECT_TRUE(store->supportTickets.get().empty()) << load.name << failing;
            EXPECT_FALSE(store->isSupportTicketsLoading.get() || store->isSupportReplySubmitting.get());
            EXPECT_TRUE(log.only({"supportTickets"}).empty()) << load.name << failing;
        }
    }
    EXPECT_TRUE(journal(SupportRequestIdempotencyJournalStorage::replyJournalKey)) << "the reply stays pending";
}

// A new store has nothing in memory, so the resent key can come only from the journal in the
// keychain. The fake knows the key again and returns the ticket it already made instead of making
// another.
TEST_F(SupportTicketTest, JournalCarriesTheKeyAcrossARelaunch)
{
    // The service takes the ticket, but the answer never reaches this process, which then ends.
    support.loseNextAnswer("POST", FakeSupportService::ticketsPath);
    EXPECT_FALSE(create());
    // Copied before relaunch(), which empties the request log.
    const auto lost = keysSent(FakeSupportService::ticketsPath);
    relaunch();
    EXPECT_TRUE(create());
    const auto resent = keysSent(FakeSupportService::ticketsPath);
    ASSERT_EQ(lost.size(), 1u);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0], lost[0]);
    EXPECT_EQ(support.ticketCount(), 1u);
    EXPECT_EQ(store->supportTickets.get().size(), 1u);
    EXPECT_FALSE(journal(SupportRequestIdempotencyJournalStorage::createJournalKey));

    // Likewise a reply: one message more, not two.
    const std::string id = store->supportTickets.get().front().id;
    support.loseNextAnswer("POST", FakeSupportService::messagesPath(id));
    EXPECT_FALSE(runUntilDone(store->support().reply(id, "Still happening")));
    const auto lostReply = keysSent(FakeSupportService::messagesPath(id));
    relaunch();
    // The blanks differ from the lost attempt on purpose: the journal must match the trimmed text
    // after a relaunch too.
    EXPECT_TRUE(runUntilDone(store->support().reply(id, " Still happening\n")));
    EXPECT_EQ(keysSent(FakeSupportService::messagesPath(id)), lostReply);
    // The opening message and one reply. A repeat under a new key would have made it three.
    EXPECT_EQ(support.tickets(account).front()["messages"].size(), 2u);
    EXPECT_EQ(store->supportTickets.get().front().messages.size(), 2u);
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplySent));
}

// The limit lies around 900 seconds. At 899 the journal still gives its key and the service keeps
// one ticket; at 901 the repeat gets a new key and the service, seeing a new request, makes a
// second.
TEST_F(SupportTicketTest, AJournalGivesItsKeyForFifteenMinutes)
{
    struct Case {
        int secondsLater;
        std::size_t made; // tickets the service made of the lost creation and its repeat
    };
    for (const Case& c : {Case{899, 1}, Case{901, 2}}) {
        // The fake keeps its tickets over both rounds, so the result is taken as a difference.
        const auto before = support.ticketCount();
        ScopedManualClocks clocks;
        support.loseNextAnswer("POST", FakeSupportService::ticketsPath);
        EXPECT_FALSE(create());
        clocks.clocks().advance(std::chrono::seconds(c.secondsLater));
        // Drops the key held in memory, leaving the journal's age as the only thing that decides
        // between the two cases.
        relaunch();
        EXPECT_TRUE(create());
        EXPECT_EQ(support.ticketCount() - before, c.made) << c.secondsLater << " s later";
    }
}

TEST_F(SupportTicketTest, ListRefreshPublishesTheServiceOrder)
{
    // Tickets of equal dates keep the service's order; one list replaces the whole previous one.
    service.enqueue("GET", FakeSupportService::ticketsPath, FakeAnswer::json(200, R"({"tickets":[
        {"id":"ticket-a","subject":"A","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:01Z","messages":[]},
        {"id":"ticket-b","subject":"B","status":"waiting","priority":"high","assigned":true,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:03Z","messages":[]},
        {"id":"ticket-c","subject":"C","status":"in_progress","priority":"urgent","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:01.500Z","messages":[]},
        {"id":"ticket-d","subject":"D","status":"resolved","priority":"normal","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T14:00:01+09:00","messages":[]}]})"));
    // Dated far ahead of the listed tickets, so if the refresh merged instead of replacing, this
    // one would stand first.
    showOnly({ticket("local-only", 1e6, "L")});
    // Fails in order to leave a thread text on show, which the successful refresh below must
    // clear.
    EXPECT_FALSE(runUntilDone(store->support().open("ticket-404x")));
    ASSERT_TRUE(store->supportThreadMessage.get());
    EXPECT_TRUE(runUntilDone(store->support().refresh()));
    // Sorted by instant, not by the written time: "b" at :03, "c" at :01.5, then "a" and "d", both
    // at :01. The last is written as 14:00:01+09:00, which is 05:00:01Z, so it ties with "a" and
    // stays behind it as listed.
    EXPECT_EQ(ids(store->supportTickets.get()),
              (std::vector<std::string>{"ticket-b:B", "ticket-c:C", "ticket-a:A", "ticket-d:D"}));
    EXPECT_FALSE(store->supportThreadMessage.get());
    EXPECT_FALSE(store->isSupportTicketsLoading.get());
    const auto request = service.requests("GET", FakeSupportService::ticketsPath).front();
    EXPECT_EQ(request.query, "accountId=" + account);
    EXPECT_FALSE(request.header("Idempotency-Key"));

    // An empty answer is a list too.
    EXPECT_TRUE(runUntilDone(store->support().refresh()));
    EXPECT_TRUE(store->supportTickets.get().empty());

    // An id named twice is one ticket: the one updated last, or the first listed of equal dates.
    service.enqueue("GET", FakeSupportService::ticketsPath, FakeAnswer::json(200, R"({"tickets":[
        {"id":"ticket-a","subject":"old","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:01Z","messages":[]},
        {"id":"ticket-b","subject":"first","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:02Z","messages":[]},
        {"id":"ticket-a","subject":"new","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:03Z","messages":[]},
        {"id":"ticket-b","subject":"second","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:02Z","messages":[]}]})"));
    EXPECT_TRUE(runUntilDone(store->support().refresh()));
    // Of the two "ticket-a" entries the one at :03 wins over :01, although it comes later in the
    // list. Both "ticket-b" entries are at :02, so the first listed is kept.
    EXPECT_EQ(ids(store->supportTickets.get()), (std::vector<std::string>{"ticket-a:new", "ticket-b:first"}));
}

// A list asked for before a ticket was created or replied to answers without it (or with the older thread): the
// ticket the store took in meanwhile stays, in its newer form, beside the listed ones.
TEST_F(SupportTicketTest, AListAskedBeforeACreationOrReplyKeepsWhatCameInMeanwhile)
{
    const std::string earlier = support.addTicket(account, "Earlier", "First words");
    // Taken now, while the service holds a single ticket with one message. Replayed later, it
    // stands for a list that was put together before the change.
    const JsonValue listedBefore = JsonValue{{"tickets", JsonValue::array({support.tickets(account).front()})}};
    // Starts a refresh, runs the given action while its answer is held, then lets the outdated
    // list arrive. The action's result is therefore in the store before the list is.
    const auto listThenMeanwhile = [&](const std::function<void()>& meanwhile) {
        service.enqueue("GET", FakeSupportService::ticketsPath, FakeAnswer::json(200, listedBefore.dump()));
        service.hold("GET", FakeSupportService::ticketsPath);
        return whileHeld("GET", FakeSupportService::ticketsPath, store->support().refresh(), meanwhile);
    };

    EXPECT_TRUE(listThenMeanwhile([&] { ASSERT_TRUE(create("Disconnects")); }));
    ASSERT_EQ(support.ticketCount(), 2u);
    const std::string created = support.tickets(account).back()["id"].get<std::string>();
    std::vector<std::string> listed = ids(store->supportTickets.get());
    // Both sides are sorted because this test is about which tickets survive; the order of the two
    // depends on dates the fake gives them.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{earlier + ":Earlier", created + ":Disconnects"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << "the stale list dropped the new ticket";

    // Here the list does name the ticket, but with the older thread of one message. The copy with
    // the reply must win over it.
    EXPECT_TRUE(listThenMeanwhile([&] { ASSERT_TRUE(runUntilDone(store->support().reply(earlier, "More"))); }));
    for (const auto& held : store->supportTickets.get())
        if (held.id == earlier) {
            ASSERT_EQ(held.messages.size(), 2u) << "the stale list brought back the thread without the reply";
            EXPECT_EQ(held.messages.back().body, "More");
        }

    // Without anything in between, the list is the service's word alone.
    showOnly({ticket("local-only", 1e6, "L")});
    // The local ticket was merged before this refresh began, so it does not count as having come
    // in meanwhile and goes, while the service's two tickets stay.
    EXPECT_TRUE(runUntilDone(store->support().refresh()));
    EXPECT_EQ(store->supportTickets.get().size(), 2u);
    for (const auto& held : store->supportTickets.get())
        EXPECT_NE(held.id, "local-only");
}

// A failed load changes the text and nothing else: the tickets on show stay, and a partly readable
// answer is not taken in part.
TEST_F(SupportTicketTest, LoadFailuresHaveTheirOwnText)
{
    showOnly({ticket("kept", 0, "K")});
    // One ticket with a status outside the table fails the whole list; the shown list stays.
    service.enqueue("GET", FakeSupportService::ticketsPath, FakeAnswer::json(200, R"({"tickets":[
        {"id":"ticket-a","subject":"A","status":"open","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:01Z","messages":[]},
        {"id":"ticket-b","subject":"B","status":"closed","priority":"low","assigned":false,
         "createdAt":"2026-12-19T05:00:00Z","updatedAt":"2026-12-19T05:00:01Z","messages":[]}]})"));
    EXPECT_FALSE(runUntilDone(store->support().refresh()));
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportLoadIssue));
    // Guards the copy itself. If the load text and the general support text were equal, the check
    // above could not tell which one was published.
    EXPECT_NE(store->supportThreadMessage.get(), text(&AppCopy::supportIssue));
    EXPECT_EQ(ids(store->supportTickets.get()), (std::vector<std::string>{"kept:K"}));
    EXPECT_FALSE(store->isSupportTicketsLoading.get());

    // Opening: an id the client refuses sends nothing; an unknown one is the service's 404.
    for (const std::string& id : {std::string("short"), std::string("ticket-404x")}) {
        // Clears the text left by the failure before, so each id has to produce its own.
        showOnly({ticket("kept", 0, "K")});
        EXPECT_FALSE(runUntilDone(store->support().open(id))) << id;
        EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportLoadIssue)) << id;
        EXPECT_EQ(ids(store->supportTickets.get()), (std::vector<std::string>{"kept:K"})) << id;
    }
    EXPECT_EQ(count("GET", FakeSupportService::ticketPath("short")), 0u);
    EXPECT_EQ(count("GET", FakeSupportService::ticketPath("ticket-404x")), 1u);
}

// A cancelled load is not a failure: it returns false, lowers the flag and leaves the text that
// was there. The reply at the start exists to put such a text on show.
TEST_F(SupportTicketTest, CancelledLoadsEndQuietly)
{
    const std::string id = support.addTicket(account, "Earlier", "First words");
    ASSERT_TRUE(runUntilDone(store->support().reply(id, "Still happening")));
    ASSERT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplySent));
    service.clearRequests();
    CancellationToken token;
    service.hold("GET", FakeSupportService::ticketsPath);
    auto refresh = store->support().refresh(token);
    // Cancelling must hit a request already on its way, so the test waits until the GET has been
    // sent.
    ASSERT_TRUE(runEventLoopUntil([&] { return count("GET", FakeSupportService::ticketsPath) > 0; }));
    // While one load runs, the other returns at once.
    {
        PublishedLog log(*store);
        EXPECT_FALSE(runUntilDone(store->support().open("ticket-0001")));
        EXPECT_TRUE(log.only(supportProperties).empty());
    }
    token.cancel();
    // Finishes while the answer is still held, which shows that cancellation itself ends the load.
    // The release afterwards only frees the held request.
    EXPECT_FALSE(runUntilDone(refresh));
    service.releaseHeld();
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplySent));
    EXPECT_FALSE(store->isSupportTicketsLoading.get());
}

// The local copy has an old date, another subject and no messages, so the expected subject and the
// one message can only have come from the service. "other", dated far ahead, keeps its first
// place.
TEST_F(SupportTicketTest, OpeningMergesTheCurrentThread)
{
    const std::string id = support.addTicket(account, "Earlier", "First words");
    showOnly({ticket(id, -1000, "stale copy"), ticket("other", 1e6, "O")});
    EXPECT_TRUE(runUntilDone(store->support().open(id)));
    EXPECT_EQ(ids(store->supportTickets.get()), (std::vector<std::string>{"other:O", id + ":Earlier"}));
    EXPECT_EQ(store->supportTickets.get().back().messages.size(), 1u);
    EXPECT_FALSE(store->supportThreadMessage.get());
    EXPECT_FALSE(store->isSupportTicketsLoading.get());
}

// Walks a reply through refusal, failure, retry and repeat. Three keys result: the failed attempt
// and its retry share one, and the same text sent after the success gets another.
TEST_F(SupportTicketTest, ReplyOutcomes)
{
    const std::string id = support.addTicket(account, "Earlier", "First words");

    // Refused before a key is taken.
    for (const std::string& refused : {std::string(" \n"), std::string("x"), std::string(4001, 'r')}) {
        EXPECT_FALSE(runUntilDone(store->support().reply(id, refused)));
        EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportMessageRequirement));
    }
    // The text is checked before the journal is touched, so a refused reply leaves no pending key
    // behind.
    EXPECT_FALSE(journal(SupportRequestIdempotencyJournalStorage::replyJournalKey));

    // A failure keeps the key; the retry of the same text (surrounding blanks aside) sends it again.
    service.enqueue("POST", FakeSupportService::messagesPath(id), FakeAnswer::error(503, "unavailable", "Later."));
    EXPECT_FALSE(runUntilDone(store->support().reply(id, "Still happening")));
    // The ticket exists; the text speaks of the reply.
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplyIssue));
    EXPECT_FALSE(store->isSupportReplySubmitting.get());
    EXPECT_TRUE(runUntilDone(store->support().reply(id, "\tStill happening  ")));
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplySent));
    ASSERT_EQ(store->supportTickets.get().size(), 1u) << "a ticket not listed before is added";
    EXPECT_EQ(store->supportTickets.get().front().messages.back().body, "Still happening");
    EXPECT_FALSE(journal(SupportRequestIdempotencyJournalStorage::replyJournalKey));

    // After a success the same text is a new reply.
    EXPECT_TRUE(runUntilDone(store->support().reply(id, "Still happening")));
    const auto keys = keysSent(FakeSupportService::messagesPath(id));
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_EQ(keys[0].rfind("korvel-support-reply:", 0), 0u);
    // The opening message and two accepted replies; the attempt answered with 503 added nothing.
    EXPECT_EQ(support.tickets(account).front()["messages"].size(), 3u);

    // An id the client refuses is never sent.
    EXPECT_FALSE(runUntilDone(store->support().reply("bad id", "Hello there")));
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplyIssue));
}

// Once the service has accepted a request, failing to remove its journal entry must not turn the
// success into an error, or the user would be told to send again what has already arrived.
TEST_F(SupportTicketTest, AnAcceptedRequestCountsAsSentWhenItsJournalStays)
{
    const std::string id = support.addTicket(account, "Earlier", "First words");
    // The keychain refuses every removal of either journal.
    for (const char* key : {SupportRequestIdempotencyJournalStorage::createJournalKey,
                            SupportRequestIdempotencyJournalStorage::replyJournalKey}) {
        // The count of 100 makes the removals go on failing through all the calls below, not just
        // the first.
        keychain->failNext(platform::keychainIO, {platform::MemoryKeychain::Operation::remove, std::nullopt, key}, 100);
    }
    EXPECT_TRUE(runUntilDone(store->support().reply(id, "Still happening")));
    EXPECT_EQ(store->supportThreadMessage.get(), text(&AppCopy::supportReplySent));
    EXPECT_EQ(store->supportTickets.get().size(), 1u);
    EXPECT_TRUE(create());
    EXPECT_EQ(store->supportTicketMessage.get(), text(&AppCopy::supportTicketOpened));
    EXPECT_EQ(store->supportTickets.get().size(), 2u);

    // The journals stayed, but the same texts are new requests now.
    EXPECT_TRUE(journal(SupportRequestIdempotencyJournalStorage::createJournalKey));
    EXPECT_TRUE(journal(SupportRequestIdempotencyJournalStorage::replyJournalKey));
    EXPECT_TRUE(runUntilDone(store->support().reply(id, "Still happening")));
    EXPECT_TRUE(create());
    // One ticket added directly and two created. Had the second creation taken the key from the
    // journal left behind, the service would have recognised it and the count would be two.
    EXPECT_EQ(support.ticketCount(), 3u);
    EXPECT_EQ(support.tickets(account).front()["messages"].size(), 3u);
}

TEST_F(SupportTicketTest, TextsFollowTheLanguageAtPublication)
{
    service.hold("POST", FakeSupportService::ticketsPath);
    auto creation = store->support().create("Disconnects", "It drops every hour.");
    ASSERT_TRUE(runEventLoopUntil([&] { return count("POST", FakeSupportService::ticketsPath) > 0; }));
    // The language changes while the request is out. The text must be looked up when it is
    // published, not when the creation starts.
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("ja"));
    service.releaseHeld();
    EXPECT_TRUE(runUntilDone(creation));
    EXPECT_EQ(store->supportTicketMessage.get(),
              std::string(AppCopy::forLanguage(AppLanguage::japanese).supportTicketOpened));
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("en"));
    // The published text is a finished string: switching back to English does not translate it.
    EXPECT_EQ(store->supportTicketMessage.get(),
              std::string(AppCopy::forLanguage(AppLanguage::japanese).supportTicketOpened));
}

// Changing the account must clear the list, both texts and the reply key held in memory. Creation
// and reply come first so that there is something of each to lose.
TEST_F(SupportTicketTest, AnAccountChangeForgetsTheSupportState)
{
    ScopedManualClocks clocks;
    EXPECT_TRUE(create());
    // A reply without an answer: its text shown, its key pending.
    const std::string id = support.addTicket(account, "Earlier", "First words");
    service.enqueue("POST", FakeSupportService::messagesPath(id), FakeAnswer::error(503, "unavailable", "Later."));
    EXPECT_FALSE(runUntilDone(store->support().reply(id, "Still happening")));
    ASSERT_TRUE(store->supportThreadMessage.get());
    const auto mine = credentialsOf(*store);
    const auto generation = testAccess(*store).credentials().generation();
    // Differs from the current credentials in the account ID alone, with the same generation, so
    // nothing but the change of account can cause the clearing.
    PersistedCredentialBundle other{1, generation, mine};
    other.snapshot.accountId = "acct-other";
    testAccess(*store).credentials().apply(other);
    EXPECT_TRUE(store->supportTickets.get().empty());
    EXPECT_FALSE(store->supportTicketMessage.get());
    EXPECT_FALSE(store->supportThreadMessage.get());

    // Back on this account once its journal is stale: only a key still held in memory would be sent again.
    clocks.clocks().advance(std::chrono::seconds(901));
    // Returns to the first account with its original credentials, so the reply below goes to the
    // same path and its key can be compared with the earlier one.
    testAccess(*store).credentials().apply(PersistedCredentialBundle{1, generation, mine});
    EXPECT_TRUE(runUntilDone(store->support().reply(id, "Still happening")));
    const auto keys = keysSent(FakeSupportService::messagesPath(id));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[1], keys[0]) << "the pending key went with the account";
}

} // namespace
} // namespace korvel::test
