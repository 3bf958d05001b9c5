/*
 * Tests how a support request gets its idempotency key, and how that key survives a relaunch, a
 * failing keychain and completion. An in-memory map stands in for the keychain, and a settable
 * clock supplies the time. Each test asks a state for a key, then changes the map, the clock or
 * the failure flags and asks again. The drawn UUID shows where a key came from: a call that offers
 * uuidB but returns a key ending in uuidA has reused an earlier one. States made over the same map
 * share nothing but that map and the clock.
 */
#include "app/store/SupportRequestIdempotencyError.h"
#include "app/store/SupportRequestIdempotencyState.h"
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace korvel::test {
namespace {

using Kind = SupportRequestIdentity::Kind;

// Creations and replies are journaled under separate keys, so a journal of one kind can stay while
// the other is written or removed.
const char* const createKey = SupportRequestIdempotencyJournalStorage::createJournalKey;
const char* const replyKey = SupportRequestIdempotencyJournalStorage::replyJournalKey;

// A keychain stand-in whose operations can be made to fail or to read back something else.
struct MemoryJournal {
    // The map is public so that tests can plant, inspect or clear journal text without passing
    // through the storage callbacks.
    std::map<std::string, std::string> items;
    int reads = 0;
    bool failWrites = false;
    bool failRemovals = false;
    // Replaces the value of keys that are present; an absent key still reads as absent. A first
    // lookup can therefore find nothing while the read after a write sees the wrong text.
    std::optional<std::string> readBackOverride;

    // The callbacks hold a pointer to this object and look at the flags on each call. A flag set
    // after the storage was handed to a state still takes effect, and this object must outlive and
    // not move away from such a state.
    SupportRequestIdempotencyJournalStorage storage()
    {
        return {
            [this](const std::string& key) -> std::optional<std::string> {
                // Counted before the override is considered, so overridden and missing reads count
                // too.
                ++reads;
                if (readBackOverride && items.contains(key))
                    return readBackOverride;
                auto found = items.find(key);
                return found == items.end() ? std::nullopt : std::optional(found->second);
            },
            [this](const std::string& value, const std::string& key) {
                // Throws before the map is touched, so a refused write leaves the earlier value in
                // place.
                if (failWrites)
                    throw std::runtime_error("write refused");
                items[key] = value;
            },
            [this](const std::string& key) {
                if (failRemovals)
                    throw std::runtime_error("remove refused");
                items.erase(key);
            },
        };
    }
};

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
UUID uuid(const char* text)
{
    return *UUID::fromString(text);
}

// Both are lower-case version 4 UUIDs (the third group starts with 4), a form the journal accepts
// on reading.
const char* const uuidA = "0f8e2d4c-6b1a-4e3f-9a7b-1c2d3e4f5a6b";
const char* const uuidB = "aa8e2d4c-6b1a-4e3f-8a7b-1c2d3e4f5a6b";

// A creation carries a subject and no ticket. Changing the message alone is enough to make a
// different identity.
SupportRequestIdentity creation(std::string message = "It drops every hour")
{
    return {Kind::create, "acct-1", std::nullopt, "Disconnects", std::move(message)};
}

// A reply carries a ticket and no subject, the opposite of a creation.
SupportRequestIdentity reply(std::string ticket = "ticket-0001")
{
    return {Kind::reply, "acct-1", std::move(ticket), std::nullopt, "Still happening"};
}

// The journal is declared before the state, so it is destroyed after the state whose callbacks
// point to it. The callbacks read the clock member at each call, so moving it affects states that
// already exist.
class SupportIdempotencyTest : public ::testing::Test {
protected:
    SupportIdempotencyTest()
    {
        state.journalStorage = journal.storage();
        state.now = [this] { return clock; };
    }

    // A fresh state over the same journal, as after a relaunch.
    SupportRequestIdempotencyState relaunched()
    {
        SupportRequestIdempotencyState fresh;
        fresh.journalStorage = journal.storage();
        fresh.now = [this] { return clock; };
        return fresh;
    }

    // The drawn UUID matters just when a new key is made; a reused key ignores it.
    std::string key(SupportRequestIdempotencyState& s, const SupportRequestIdentity& identity,
                    const char* drawn = uuidA)
    {
        return s.idempotencyKey(identity, [drawn] { return uuid(drawn); });
    }

    // Uses at(), so a missing journal throws and fails the test instead of adding an empty entry.
    JsonValue stored(const char* journalKey) { return parseJson(journal.items.at(journalKey)); }

    MemoryJournal journal;
    // In the journal this appears in milliseconds, as 1797656400000.
    Date clock = Date::fromUnixSeconds(1797656400);
    SupportRequestIdempotencyState state;
};

TEST_F(SupportIdempotencyTest, KeyFormAndJournalText)
{
    const std::string created = key(state, creation());
    EXPECT_EQ(created, std::string("korvel-support-create:") + uuidA);
    // The 22 characters of "korvel-support-create:" plus the 36 of the UUID; the reply prefix is
    // one shorter, hence 57 below.
    EXPECT_EQ(created.size(), 58u);

    SupportRequestIdempotencyState replies = relaunched();
    EXPECT_EQ(key(replies, reply(), uuidB).size(), 57u);
    // Compact, sorted members, integers as integers.
    EXPECT_EQ(journal.items.at(replyKey), std::string(R"({"identitySHA256":")") + reply().digest() +
                                              R"(","issuedAtUnixMilliseconds":1797656400000,"requestUUID":")" + uuidB +
                                              R"(","scope":"korvel-support-reply","version":1})");
}

TEST_F(SupportIdempotencyTest, IdentityDigestFramesEveryField)
{
    // An absent subject and an empty one differ; so do the kinds, the accounts and the tickets.
    SupportRequestIdentity noSubject = reply();
    SupportRequestIdentity emptySubject = reply();
    emptySubject.subject = "";
    SupportRequestIdentity otherAccount = reply();
    otherAccount.accountId = "acct-2";
    SupportRequestIdentity asCreate = reply();
    asCreate.kind = Kind::create;
    // The fields are framed by length: moving text between two fields changes the digest.
    SupportRequestIdentity shifted{Kind::create, "ab", std::nullopt, "c", "m"};
    // Without framing, "ab" + "c" + "m" and "a" + "bc" + "m" would both be hashed as "abcm".
    SupportRequestIdentity shiftedBack{Kind::create, "a", std::nullopt, "bc", "m"};
    const std::vector<std::string> digests{noSubject.digest(),  emptySubject.digest(),         otherAccount.digest(),
                                           asCreate.digest(),   reply("ticket-0002").digest(), shifted.digest(),
                                           shiftedBack.digest()};
    // Compares each pair once: 7 digests give 21 pairs. The length of 64 is that of a SHA-256
    // digest in hexadecimal.
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i].size(), 64u);
        for (std::size_t j = i + 1; j < digests.size(); ++j)
            EXPECT_NE(digests[i], digests[j]) << i << " " << j;
    }
    EXPECT_EQ(reply().digest(), reply().digest());
}

TEST_F(SupportIdempotencyTest, PendingIdentityReusesItsKeyWithoutStorage)
{
    const std::string first = key(state, creation());
    // With the count reset and the map emptied, the same key can come from nowhere but the pending
    // request in memory.
    journal.reads = 0;
    journal.items.clear();
    EXPECT_EQ(key(state, creation(), uuidB), first);
    EXPECT_EQ(journal.reads, 0);
    EXPECT_TRUE(journal.items.empty());

    // Another request of the kind replaces the pending one and the journal.
    const std::string other = key(state, creation("Another problem"), uuidB);
    EXPECT_NE(other, first);
    EXPECT_EQ(stored(createKey)["requestUUID"], uuidB);
}

TEST_F(SupportIdempotencyTest, JournalReuseAfterRelaunch)
{
    // Both limits are inclusive: a journal may be up to 900 s old or dated up to 300 s ahead of
    // the clock.
    struct Case {
        const char* name;
        double secondsLater; // clock at the relaunch, after the journal was written
        bool reused;
    };
    const Case cases[] = {
        {"899 s old", 899, true},          {"exactly the lifetime", 900, true}, {"past the lifetime", 900.5, false},
        {"dated 300 s ahead", -300, true}, {"dated 301 s ahead", -301, false},
    };
    for (const auto& c : cases) {
        // A journal left by the previous case could otherwise be reused and give the wrong
        // original key.
        journal.items.clear();
        const Date written = clock;
        SupportRequestIdempotencyState first = relaunched();
        const std::string original = key(first, creation());
        clock = written.addingSeconds(c.secondsLater);
        // A new state has no pending request, so the journal alone decides whether the key is
        // reused.
        SupportRequestIdempotencyState next = relaunched();
        const std::string again = key(next, creation(), uuidB);
        EXPECT_EQ(again == original, c.reused) << c.name;
        // A reused journal keeps its first date; a new one is dated now.
        EXPECT_EQ(stored(createKey)["issuedAtUnixMilliseconds"].get<std::int64_t>(),
                  (c.reused ? written : clock).unixMilliseconds())
            << c.name;
        // Puts the clock back so that the offsets do not add up from case to case.
        clock = written;
    }
}

TEST_F(SupportIdempotencyTest, MalformedOrForeignJournalsAreReplaced)
{
    const std::string digest = creation().digest();
    // The version is inserted unquoted, so a case can pass "1" with its quotes to get a JSON
    // string. The issue date equals the fixture's clock, so age never causes a rejection here.
    auto journalText = [&](const std::string& version, const std::string& scope, const std::string& sha,
                           const std::string& uuidText) {
        return R"({"version":)" + version + R"(,"scope":")" + scope + R"(","identitySHA256":")" + sha +
               R"(","requestUUID":")" + uuidText + R"(","issuedAtUnixMilliseconds":1797656400000,"extra":true})";
    };
    std::string upperDigest = digest;
    for (char& ch : upperDigest)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string text;
        bool reused;
    };
    const Case cases[] = {
        {"valid, keys in any order, extra key ignored", journalText("1", "korvel-support-create", digest, uuidA), true},
        {"version 2", journalText("2", "korvel-support-create", digest, uuidA), false},
        {"the reply scope", journalText("1", "korvel-support-reply", digest, uuidA), false},
        {"upper-case digest", journalText("1", "korvel-support-create", upperDigest, uuidA), false},
        {"upper-case UUID", journalText("1", "korvel-support-create", digest, "0F8E2D4C-6B1A-4E3F-9A7B-1C2D3E4F5A6B"),
         false},
        {"version-0 UUID", journalText("1", "korvel-support-create", digest, "0f8e2d4c-6b1a-0e3f-9a7b-1c2d3e4f5a6b"),
         false},
        {"another identity", journalText("1", "korvel-support-create", creation("other").digest(), uuidA), false},
        {"not JSON", "{not json", false},
        {"a string version", journalText("\"1\"", "korvel-support-create", digest, uuidA), false},
    };
    for (const auto& c : cases) {
        journal.items = {{createKey, c.text}};
        // A state kept across cases would answer from its pending request and never look at the
        // planted text.
        SupportRequestIdempotencyState fresh = relaunched();
        const std::string got = key(fresh, creation(), uuidB);
        // The planted journals carry uuidA and the call offers uuidB, so a key ending in uuidA
        // means the journal was accepted.
        EXPECT_EQ(got == std::string("korvel-support-create:").append(uuidA), c.reused) << c.name;
        if (!c.reused) {
            EXPECT_EQ(stored(createKey)["requestUUID"], uuidB) << c.name;
        }
    }
}

TEST_F(SupportIdempotencyTest, KeyFailuresLeaveThePendingRequest)
{
    const std::string first = key(state, creation());
    // The pending request must still be the first one after each failure, which shows that it is
    // replaced only once the new journal has been written and read back.
    auto expectCase = [&](auto draw, SupportRequestIdempotencyError::Case expected, const char* name) {
        try {
            state.idempotencyKey(creation("other"), draw);
            ADD_FAILURE() << name << ": no failure";
        } catch (const SupportRequestIdempotencyError& e) {
            EXPECT_EQ(e.kind(), expected) << name;
        }
        // Stops the lambda before the dereference below if nothing is pending.
        ASSERT_TRUE(state.pending) << name;
        EXPECT_EQ(state.pending->key, first) << name;
    };
    // The nil UUID has the version digit 0.
    expectCase([] { return UUID{}; }, SupportRequestIdempotencyError::Case::invalidRequestUUID, "nil UUID");
    journal.readBackOverride = "something else";
    expectCase([] { return uuid(uuidB); }, SupportRequestIdempotencyError::Case::journalReadBackFailed, "read-back");
    journal.readBackOverride.reset();

    // The journal the failed read-back left is not this request's; writing its own fails.
    journal.failWrites = true;
    EXPECT_THROW(key(state, creation("third"), uuidB), std::runtime_error);
    EXPECT_EQ(state.pending->key, first);
}

TEST_F(SupportIdempotencyTest, CompletionOnlyForTheSameIdentityAndKey)
{
    const std::string first = key(state, creation());
    // The right identity with a wrong key, then a wrong identity with the right key: neither
    // clears the request or its journal.
    state.completeRequest(creation(), "korvel-support-create:other");
    state.completeRequest(creation("other"), first);
    EXPECT_TRUE(state.pending);
    EXPECT_TRUE(journal.items.contains(createKey));

    // Removal comes before the pending request is dropped, so a refused removal leaves both in
    // place.
    journal.failRemovals = true;
    EXPECT_THROW(state.completeRequest(creation(), first), std::runtime_error);
    EXPECT_TRUE(state.pending) << "kept so that the completion can be tried again";
    journal.failRemovals = false;
    state.completeRequest(creation(), first);
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(journal.items.contains(createKey));
    EXPECT_NE(key(state, creation(), uuidB), first) << "a completed request is not repeated";
}

TEST_F(SupportIdempotencyTest, AnAcceptedRequestWhoseJournalStayedIsNotReused)
{
    const std::string first = key(state, creation());
    journal.failRemovals = true;
    EXPECT_THROW(state.completeRequest(creation(), first), std::runtime_error);
    // Drops the pending request although its journal is still stored. That journal matches the
    // identity and is recent, so it would be reused if the state did not remember it as accepted.
    state.settleAcceptedRequest(creation(), first);
    EXPECT_FALSE(state.pending);

    // The same text again is a new request: the stale journal is skipped and replaced even while the
    // keychain still refuses the removal.
    EXPECT_EQ(key(state, creation(), uuidB), std::string("korvel-support-create:") + uuidB);
    EXPECT_EQ(stored(createKey)["requestUUID"], uuidB);
    // Overwriting the stale journal settles the matter as well as removing it would, so the mark
    // is cleared.
    EXPECT_FALSE(state.acceptedAwaitingJournalRemoval);

    // Once the keychain works again the next request removes the stale journal first.
    const std::string second = state.pending->key;
    EXPECT_THROW(state.completeRequest(creation(), second), std::runtime_error);
    state.settleAcceptedRequest(creation(), second);
    journal.failRemovals = false;
    // Refusing the write makes the removal visible: a successful write would put a new journal
    // under the same key.
    journal.failWrites = true;
    EXPECT_THROW(key(state, creation("other")), std::runtime_error);
    EXPECT_FALSE(journal.items.contains(createKey));
    EXPECT_FALSE(state.acceptedAwaitingJournalRemoval);
}

TEST_F(SupportIdempotencyTest, MemoryOnlyStateNeverFails)
{
    // With no journal storage set, the nil UUID is accepted, though a journaled state rejects it
    // as invalidRequestUUID.
    SupportRequestIdempotencyState memory;
    const std::string first = memory.idempotencyKey(creation(), [] { return UUID{}; });
    EXPECT_EQ(first, "korvel-support-create:00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(memory.idempotencyKey(creation(), [] { return uuid(uuidB); }), first);
    memory.completeRequest(creation(), first);
    EXPECT_FALSE(memory.pending);
}

TEST_F(SupportIdempotencyTest, PurgeRemovesBothAndVerifies)
{
    key(state, creation());
    SupportRequestIdempotencyState replies = relaunched();
    key(replies, reply(), uuidB);
    ASSERT_EQ(journal.items.size(), 2u);
    journal.storage().purgeAll();
    EXPECT_TRUE(journal.items.empty());

    // The entry must exist for the override to apply, so the check after the purge finds a value
    // under the create key.
    journal.items[createKey] = "left";
    journal.failRemovals = false;
    journal.readBackOverride = "still here";
    auto storage = journal.storage();
    storage.removeValue = [](const std::string&) {}; // a keychain that forgets to delete
    journal.reads = 0;
    try {
        storage.purgeAll();
        ADD_FAILURE() << "no failure";
    } catch (const SupportRequestIdempotencyError& e) {
        EXPECT_EQ(e.kind(), SupportRequestIdempotencyError::Case::journalPurgeVerificationFailed);
    }
    EXPECT_EQ(journal.reads, 1) << "the reply key is not read after the create journal was found";
}

} // namespace
} // namespace korvel::test
