/*
 * Checks the JSON form of the direct tunnel journal's reply, request and material, then the rule
 * by which verifiedJournal picks one of two lease records. The record helper starts from one
 * WireGuard fixture and varies its expiry and update time, so the ordering cases turn on those two
 * fields unless a test changes another. errorOf reduces a thrown journal error to its kind so that
 * cases can be compared directly.
 */
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "tests/support/LeaseJournalFixtures.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

TunnelLeaseJournalRecord record(std::string expiresAt, double updatedAt)
{
    auto r = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard));
    r.expiresAt = std::move(expiresAt);
    r.updatedAt = Date{updatedAt};
    return r;
}

// Returns nullopt when f throws nothing. An exception of another type is not caught here and fails
// the test.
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
    EXPECT_EQ(DirectTunnelJournalReply::decode(parseJson(R"({"removed":false})")), (DirectTunnelJournalReply{}));
    // A null journal decodes like an absent one, but "removed" has no default and its absence is
    // an error. Encoding leaves an empty journal out instead of writing null.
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
    const DirectTunnelMaterial material{record("2030-05-01T08:30:00.250Z", 100), Bytes(32, 9)};
    EXPECT_EQ(DirectTunnelMaterial::decode(parseJson(writeJson(material.encode()))), material);
    auto json = material.encode();
    // Text that cannot be decoded and a missing key must end in the same error type, so the key is
    // first spoiled and then erased from the same object.
    json["privateKeyData"] = "not base64!";
    EXPECT_THROW(DirectTunnelMaterial::decode(json), DecodingError);
    json.erase("privateKeyData");
    EXPECT_THROW(DirectTunnelMaterial::decode(json), DecodingError);
}

TEST(DirectTunnelRecords, WhichCopySurvives)
{
    using Case = TunnelLeaseJournalError::Case;
    // The first argument is the incoming record and the second the stored one; with nothing
    // stored, the incoming record is returned.
    const auto base = record("2030-05-01T08:30:00.250Z", 100);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, std::nullopt), base);

    // Expiry outranks update time: this record was updated at 50, before base at 100, and still
    // wins because it expires an hour later.
    auto later = record("2030-05-01T09:30:00.250Z", 50);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, later), later) << "a stored later expiry wins";
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(later, base); }), Case::invalidRecord)
        << "a later incoming expiry needs a renewal";
    later.latestRenewal = TunnelLeaseRenewalResponse{};
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(later, base), later);

    const auto newer = record("2030-05-01T08:30:00.250Z", 200);
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(newer, base), newer) << "same expiry, updated later";
    EXPECT_EQ(DirectTunnelJournalReply::verifiedJournal(base, base), base) << "a tie keeps the stored copy";

    // An expiry without fractional seconds is refused on either side, but with different kinds:
    // invalidRecord for the incoming record, recordConflict for the stored one.
    auto wholeSeconds = record("2030-05-01T08:30:00Z", 100);
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(wholeSeconds, std::nullopt); }),
              Case::invalidRecord);
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(base, wholeSeconds); }), Case::recordConflict);
    // Expiry and update time are equal here, so the differing node alone causes the conflict.
    auto foreign = base;
    foreign.nodeId = "osaka-edge-02";
    EXPECT_EQ(errorOf([&] { DirectTunnelJournalReply::verifiedJournal(base, foreign); }), Case::recordConflict);
}

} // namespace
