/*
 * Checks the JSON form of the direct tunnel records and the rule that picks between an incoming
 * and a stored lease journal. The record helper makes journals that differ in expiry and update
 * time, and errorOf reduces a refusal to its kind so that it can be compared. The verifiedJournal
 * tests pass the incoming copy first and the stored copy second; the order matters, because the
 * same defect gives a different error on each side. The last test covers the index given to tunnel
 * status names.
 */
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelStatusIndex.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;

namespace {

// Both times are arguments because they decide which copy survives; the rest comes from one
// fixture, so two records agree on the fields that bind them.
TunnelLeaseJournalRecord record(std::string expiresAt, double updatedAt)
{
    auto r = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard));
    r.expiresAt = std::move(expiresAt);
    r.updatedAt = Date{updatedAt};
    return r;
}

// An empty result means nothing was thrown. Other exception types pass through and fail the test.
std::optional<TunnelLeaseJournalError::Case> errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const TunnelLeaseJournalError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(DirectTunnelRecords, ReplyAndRequestWireForm)
{
    // An absent journal and a null one decode alike, while removed is required. Encoding leaves
    // the journal key out instead of writing null.
    EXPECT_EQ(DirectTunnelJournalReply::decode(parseJson(R"({"removed":false})")), (DirectTunnelJournalReply{}));
    EXPECT_EQ(DirectTunnelJournalReply::decode(parseJson(R"({"journal":null,"removed":true})")),
              (DirectTunnelJournalReply{std::nullopt, true}));
    EXPECT_THROW(DirectTunnelJournalReply::decode(parseJson(R"({"journal":null})")), DecodingError);
    EXPECT_EQ(writeJson(DirectTunnelJournalReply{std::nullopt, true}.encode()), R"({"removed":true})");
    const DirectTunnelJournalRequest request{"direct-purge", "tsn_1", "j"};
    EXPECT_EQ(DirectTunnelJournalRequest::decode(request.encode()), request);
    EXPECT_THROW(DirectTunnelJournalRequest::decode(parseJson(R"({"command":"direct-purge","sessionId":"s"})")),
                 DecodingError);
}

TEST(DirectTunnelRecords, MaterialRoundTripsAndRefusesBadKeyData)
{
    // The update time is a whole number of seconds, which the round trip needs because fractions
    // are dropped on the wire.
    const DirectTunnelMaterial material{record("2030-05-01T08:30:00.250Z", 100), Bytes(32, 9)};
    EXPECT_EQ(DirectTunnelMaterial::decode(parseJson(writeJson(material.encode()))), material);
    auto json = material.encode();
    json["privateKeyData"] = "not base64!";
    EXPECT_THROW(DirectTunnelMaterial::decode(json), DecodingError);
    json.erase("privateKeyData");
    EXPECT_THROW(DirectTunnelMaterial::decode(json), DecodingError);
}

TEST(DirectTunnelRecords, WhichCopySurvives)
{
    using Case = TunnelLeaseJournalError::Case;
    const auto base = record("2030-05-01T08:30:00.250Z", 100);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, std::nullopt), base);

    // Expires an hour later but was updated earlier (50 against 100), so its win shows that expiry
    // is compared before update time.
    auto later = record("2030-05-01T09:30:00.250Z", 50);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, later), later) << "a stored later expiry wins";
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(later, base); }), Case::invalidRecord)
        << "a later incoming expiry needs a renewal";
    // The presence of a renewal is enough here: a default-constructed one lets the later incoming
    // expiry through.
    later.latestRenewal = TunnelLeaseRenewalResponse{};
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(later, base), later);

    const auto newer = record("2030-05-01T08:30:00.250Z", 200);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(newer, base), newer) << "same expiry, updated later";
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, base), base) << "a tie keeps the stored copy";

    // The same instant without the fraction is refused as text: invalidRecord when incoming,
    // recordConflict when stored.
    auto wholeSeconds = record("2030-05-01T08:30:00Z", 100);
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(wholeSeconds, std::nullopt); }),
              Case::invalidRecord);
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(base, wholeSeconds); }), Case::recordConflict);
    // Both copies are sound on their own; the differing node alone makes them a conflict.
    auto foreign = base;
    foreign.nodeId = "osaka-edge-02";
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(base, foreign); }), Case::recordConflict);
}

// Which defect is caught and by which side: a defect of the incoming copy makes it unusable (invalidRecord),
// the same defect in the stored copy is a conflict.
TEST(DirectTunnelRecords, DefectiveCopiesAreRefusedBySide)
{
    using Case = TunnelLeaseJournalError::Case;
    struct Defect {
        const char* name;
        std::function<void(TunnelLeaseJournalRecord&)> apply;
    };
    // Each entry spoils one aspect of a good record, so a refusal can be traced to that defect.
    const Defect defects[] = {
        {"dedicated without a credential commitment", [](auto& r) { r.egressMode = "dedicated"; }},
        {"phase issuing", [](auto& r) { r.phase = TunnelLeaseJournalPhase::issuing; }},
        {"phase pendingRevoke", [](auto& r) { r.phase = TunnelLeaseJournalPhase::pendingRevoke; }},
        {"no expiry", [](auto& r) { r.expiresAt.reset(); }},
        {"expiry without fractional seconds", [](auto& r) { r.expiresAt = "2030-05-01T08:30:00Z"; }},
        {"expiry that is no date", [](auto& r) { r.expiresAt = "soon"; }},
        {"missing tunnel session", [](auto& r) { r.tunnelSessionId.reset(); }},
    };
    const auto good = record("2030-05-01T08:30:00.250Z", 100);
    for (const auto& defect : defects) {
        // A fresh copy per defect keeps one change from leaking into the next round.
        auto bad = good;
        defect.apply(bad);
        EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(bad, std::nullopt); }), Case::invalidRecord)
            << defect.name;
        // A sound stored copy does not rescue a bad incoming one: the call throws instead of
        // falling back to the stored journal.
        EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(bad, good); }), Case::invalidRecord)
            << defect.name;
        EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(good, bad); }), Case::recordConflict)
            << defect.name;
    }

    // A dedicated lease with its commitment is usable on both sides; a later incoming expiry without a renewal
    // is refused even though the stored copy is sound.
    auto dedicated = good;
    dedicated.egressMode = "dedicated";
    dedicated.dedicatedIPCredentialCommitment = std::string(64, 'a');
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(dedicated, dedicated), dedicated);
    auto extended = dedicated;
    // Only a quarter of a second later than .250, so the comparison must take the fraction into
    // account.
    extended.expiresAt = "2030-05-01T08:30:00.500Z";
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(extended, dedicated); }), Case::invalidRecord);
}

TEST(DirectTunnelRecords, EqualExpiryKeepsTheCopyUpdatedLast)
{
    struct Row {
        double incomingUpdatedAt;
        double storedUpdatedAt;
        bool storedSurvives;
    };
    // The incoming copy wins only when it is strictly newer; at 100 against 100 the stored one
    // stays.
    const Row rows[] = {{100, 100, true}, {100, 200, true}, {200, 100, false}};
    for (const auto& row : rows) {
        auto incoming = record("2030-05-01T08:30:00.250Z", row.incomingUpdatedAt);
        auto stored = record("2030-05-01T08:30:00.250Z", row.storedUpdatedAt);
        // Tell the copies apart by a field outside the binding.
        stored.previousNodeId = "stored";
        const auto kept = DirectTunnelJournalReply::verifiedJournal(incoming, stored);
        EXPECT_EQ(kept, row.storedSurvives ? stored : incoming)
            << row.incomingUpdatedAt << " against stored " << row.storedUpdatedAt;
    }
}

// Dates cross with whole seconds (the fraction is dropped), the key as padded standard base64, and readers
// take any key order and ignore unknown keys but refuse values of the wrong type.
TEST(DirectTunnelRecords, WireFormOfDatesDataAndTypes)
{
    // Date counts seconds from the start of 2001 in UTC, so 1,000,000,000.75 is
    // 2032-09-09T01:46:40.75 and loses its .75 on the wire. Key bytes of 0xfb encode to text with
    // both + and /, the two characters in which the standard and URL alphabets differ.
    const DirectTunnelMaterial material{record("2030-05-01T08:30:00.250Z", 1'000'000'000.75), Bytes(32, 0xfb)};
    const JsonValue json = parseJson(writeJson(material.encode()));
    EXPECT_EQ(json.at("journal").at("updatedAt"), "2032-09-09T01:46:40Z");
    EXPECT_EQ(json.at("journal").at("expiresAt"), "2030-05-01T08:30:00.250Z") << "text fields pass unchanged";
    const auto key = json.at("privateKeyData").get<std::string>();
    // 32 bytes make ten full groups of three and two bytes over: 40 characters, then three more
    // and one =.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key, "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=") << "standard alphabet, padded";
    const auto decoded = DirectTunnelMaterial::decode(json);
    // Fields are compared one by one because the dropped fraction makes the decoded record differ
    // from the original.
    EXPECT_EQ(decoded.journal.updatedAt, Date{1'000'000'000});
    EXPECT_EQ(decoded.privateKeyData, material.privateKeyData);

    auto unpadded = json;
    // Cuts off just the final =, so the missing padding is the sole defect.
    unpadded["privateKeyData"] = key.substr(0, 43);
    EXPECT_THROW(DirectTunnelMaterial::decode(unpadded), DecodingError);
    auto urlAlphabet = json;
    // The same key with its first two characters taken from the URL alphabet; one such spot is
    // enough for a refusal.
    urlAlphabet["privateKeyData"] = "-_v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
    EXPECT_THROW(DirectTunnelMaterial::decode(urlAlphabet), DecodingError);

    EXPECT_EQ(DirectTunnelJournalRequest::decode(
                  parseJson(R"({"journalId":"j","extra":1,"sessionId":"tsn_1","command":"direct-journal"})")),
              (DirectTunnelJournalRequest{"direct-journal", "tsn_1", "j"}));
    const char* wrongTypes[] = {
        R"({"command":"direct-journal","sessionId":7,"journalId":"j"})",
        R"({"command":null,"sessionId":"s","journalId":"j"})",
    };
    for (const char* body : wrongTypes)
        EXPECT_THROW(DirectTunnelJournalRequest::decode(parseJson(body)), DecodingError) << body;
    EXPECT_THROW(DirectTunnelJournalReply::decode(parseJson(R"({"removed":"true"})")), DecodingError);
    // An empty object is a malformed journal, not an absent one, so it throws where null would be
    // accepted.
    EXPECT_THROW(DirectTunnelJournalReply::decode(parseJson(R"({"journal":{},"removed":false})")), DecodingError);
}

TEST(DirectTunnelRecords, StatusNamesAndTheirIndex)
{
    // Names match exactly: a capital letter, a trailing space, an empty string or an unknown word
    // falls to 6, the index after the last known status.
    const std::pair<const char*, int> rows[] = {
        {"invalid", 0},       {"disconnected", 1}, {"connecting", 2}, {"connected", 3},  {"reasserting", 4},
        {"disconnecting", 5}, {"Connected", 6},    {"", 6},           {"connected ", 6}, {"running", 6},
    };
    for (const auto& [name, index] : rows)
        EXPECT_EQ(tunnelStatusIndex(name), index) << '"' << name << '"';
}

} // namespace
