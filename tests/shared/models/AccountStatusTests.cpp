/*
 * Checks the strict JSON decoding of entitlements, service status and customer experience
 * documents. Most tests parse a valid document, change one member and expect either a decoded
 * value or a DecodingError; encoding a decoded value and decoding it again must give an equal one.
 * Absent optional members stay distinct from false or empty ones throughout. The service credit
 * test uses no JSON and checks a time rule on values built by hand.
 */
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

const char* entitlementJson = R"({"accountId":"acct_1","plan":"plus","status":"active","deviceLimit":5,
    "currentPeriodEndsAt":"2025-01-31T09:30:00Z","source":"stripe","appStorePurchaseActive":false})";

// The refund holds only a status, which lets decodesNestedRecords check that source and updatedAt
// may be missing.
const char* serviceStatusJson = R"({"accountId":"acct_1",
    "serviceCredit":{"available":true,"status":"applied","hours":24,"currentPeriodEndsAt":"2025-02-01T00:00:00Z"},
    "refund":{"status":"none"},
    "support":{"canSendDiagnostics":true,"privacy":"redacted"}})";

// Parses a new document on each call, so a test can edit its copy freely. It has no pillars and no
// release url; the tests for absent members depend on that.
JsonValue experienceJson()
{
    return parseJson(R"({"locale":"ja","platform":"macos","brand":"korvelVPN","trialHours":72,
        "journey":[{"id":"download","order":1,"title":"t","body":"b","actionLabel":"a","href":"/download"},
                   {"id":"start_trial","order":2,"title":"t","body":"b","actionLabel":"a",
                    "href":"https://korvel.example.net/trial"}],
        "trustMarks":["no_logs"],
        "claimEvidence":{
            "restrictedNetwork":{"state":"limited_until_verified","publicLabel":"r","releaseBlocked":true},
            "leakProtection":{"state":"verified","publicLabel":"l","releaseBlocked":false},
            "noLogPosture":{"state":"monitored","publicLabel":"n","releaseBlocked":false},
            "appReviewBaseline":{"state":"verified","publicLabel":"a","releaseBlocked":false}},
        "careActions":["support","refund_status","service_credit","diagnostics"],
        "links":{"download":"https://korvel.example.net/d","pricing":"/pricing",
                 "support":"https://korvel.example.net/s",
                 "refund":"https://korvel.example.net/r","privacy":"https://korvel.example.net/p"},
        "release":{"version":"1.2.0","updateRequired":false,"actionLabel":"Update"}})");
}

// Applies one change to a fresh document and expects decoding to throw. This means something only
// while the unchanged document decodes, which decodesTheDocumentAndKeepsAbsentApartFromEmpty
// checks.
void expectDecodeFailure(const std::function<void(JsonValue&)>& change, const std::string& what)
{
    JsonValue json = experienceJson();
    change(json);
    EXPECT_THROW(CustomerExperience::decode(json), DecodingError) << what;
}

} // namespace

TEST(EntitlementTest, decodesEnumerationsAndDatesStrictly)
{
    const Entitlement entitlement = Entitlement::decode(parseJson(entitlementJson));
    EXPECT_EQ(entitlement.plan, PlanCode::plus);
    EXPECT_EQ(entitlement.status, EntitlementStatus::active);
    // 2025-01-31 begins at 1738281600, and 09:30 adds 34200 seconds.
    EXPECT_EQ(entitlement.currentPeriodEndsAt->timeIntervalSince1970(), 1738315800.0);
    EXPECT_EQ(Entitlement::decode(entitlement.encode()), entitlement);
    // Dates are written back in UTC with whole seconds, the form in which they came.
    EXPECT_EQ(entitlement.encode()["currentPeriodEndsAt"], "2025-01-31T09:30:00Z");

    // Replaces one top-level member of the valid entitlement and says whether the result still
    // decodes.
    struct Case {
        const char* key;
        JsonValue value;
        bool decodes;
    };
    // Enumerations match their exact wire spelling, and numbers and flags are not converted from
    // other JSON types. A date may carry an offset (18:30+09:00 is 09:30Z) but neither a fraction
    // nor a missing time. Null counts as absent for an optional member and is an error for a
    // required one.
    const std::vector<Case> cases = {
        {"status", "past_due", true},
        {"status", "pastDue", false},
        {"status", "Active", false},
        {"source", "app_store", true},
        {"source", "app-store", false},
        {"deviceLimit", "3", false},
        {"deviceLimit", 3.5, false},
        {"currentPeriodEndsAt", "2025-01-31T18:30:00+09:00", true},
        {"currentPeriodEndsAt", "2025-01-31T09:30:00.000Z", false},
        {"currentPeriodEndsAt", "2025-01-31", false},
        {"currentPeriodEndsAt", nullptr, true},
        {"appStorePurchaseActive", 1, false},
        {"plan", "premium", false},
        {"accountId", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        JsonValue json = parseJson(entitlementJson);
        json[c.key] = c.value;
        if (c.decodes) {
            EXPECT_NO_THROW(Entitlement::decode(json));
        } else {
            EXPECT_THROW(Entitlement::decode(json), DecodingError);
        }
    }
}

TEST(EntitlementTest, optionalMembersStayAbsent)
{
    JsonValue json = parseJson(entitlementJson);
    json.erase("currentPeriodEndsAt");
    json.erase("appStorePurchaseActive");
    const Entitlement bare = Entitlement::decode(json);
    EXPECT_FALSE(bare.currentPeriodEndsAt);
    EXPECT_FALSE(bare.appStorePurchaseActive);
    // An absent member is left out when encoding, not written as null.
    EXPECT_FALSE(bare.encode().contains("currentPeriodEndsAt"));
    EXPECT_FALSE(bare.encode().contains("appStorePurchaseActive"));

    Entitlement withFalse = bare;
    // Unknown and false are different states, so comparison must not treat an empty optional as
    // false.
    withFalse.appStorePurchaseActive = false;
    EXPECT_NE(bare, withFalse);
}

TEST(AccountServiceStatusTest, decodesNestedRecords)
{
    const auto status = AccountServiceStatus::decode(parseJson(serviceStatusJson));
    EXPECT_EQ(status.refund.status, RefundPublicStatus::none);
    EXPECT_FALSE(status.refund.source);
    EXPECT_FALSE(status.refund.updatedAt);
    EXPECT_EQ(AccountServiceStatus::decode(status.encode()), status);

    // Each nested record is required, so the document is parsed anew and loses just one of them at
    // a time.
    for (const char* member : {"serviceCredit", "refund", "support"}) {
        JsonValue json = parseJson(serviceStatusJson);
        json.erase(member);
        EXPECT_THROW(AccountServiceStatus::decode(json), DecodingError) << member;
    }
    JsonValue badRefund = parseJson(serviceStatusJson);
    // An unknown value deep inside a nested record fails the outer decode as well; it isn't
    // replaced by a default.
    badRefund["refund"]["status"] = "pending";
    EXPECT_THROW(AccountServiceStatus::decode(badRefund), DecodingError);
}

// A credit counts when its status is applied and its period end is either absent or later than
// now. The available flag plays no part.
TEST(ServiceCreditStatusTest, isCurrentlyApplied)
{
    const Date now = Date::fromUnixSeconds(1'700'000'000);
    struct Case {
        ServiceCreditPublicStatus status;
        std::optional<Date> periodEnd;
        bool available;
        bool expected;
    };
    // The end is exclusive: now + 1 second still counts, now itself doesn't. The last two rows
    // repeat accepted cases with available off and give the same result.
    const Case cases[] = {
        {ServiceCreditPublicStatus::none, std::nullopt, true, false},
        {ServiceCreditPublicStatus::none, now.addingSeconds(3600), true, false},
        {ServiceCreditPublicStatus::applied, std::nullopt, true, true},
        {ServiceCreditPublicStatus::applied, now.addingSeconds(1), true, true},
        {ServiceCreditPublicStatus::applied, now, true, false},
        {ServiceCreditPublicStatus::applied, now.addingSeconds(-1), true, false},
        {ServiceCreditPublicStatus::applied, now.addingSeconds(1), false, true},
        {ServiceCreditPublicStatus::applied, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        ServiceCreditStatus credit;
        credit.available = c.available;
        credit.status = c.status;
        credit.currentPeriodEndsAt = c.periodEnd;
        EXPECT_EQ(credit.isCurrentlyApplied(now), c.expected);
    }
}

TEST(CustomerExperienceTest, decodesTheDocumentAndKeepsAbsentApartFromEmpty)
{
    const auto document = CustomerExperience::decode(experienceJson());
    EXPECT_EQ(document.locale, LocaleCode::ja);
    EXPECT_FALSE(document.pillars);
    // A relative address is kept as written and not resolved against a host.
    EXPECT_EQ(document.links.pricing.absoluteString(), "/pricing");
    EXPECT_EQ(document.journey[1].id, CustomerJourneyStageId::startTrial);
    EXPECT_TRUE(document.claimEvidence->restrictedNetwork.releaseBlocked);
    EXPECT_FALSE(document.release->url);
    EXPECT_EQ(CustomerExperience::decode(document.encode()), document);
    EXPECT_FALSE(document.encode().contains("pillars"));
    EXPECT_FALSE(document.encode()["release"].contains("url"));

    JsonValue withEmpty = experienceJson();
    withEmpty["pillars"] = JsonValue::array();
    // Unknown members are ignored, so this one neither stops the decode nor causes the inequality
    // below; pillars does.
    withEmpty["unknown"] = "ignored";
    const auto empty = CustomerExperience::decode(withEmpty);
    // Stops the test here if pillars is missing, since the next line dereferences it.
    ASSERT_TRUE(empty.pillars);
    EXPECT_TRUE(empty.pillars->empty());
    EXPECT_NE(empty, document);

    JsonValue nullRelease = experienceJson();
    // An explicit null for the optional release reads the same as leaving it out.
    nullRelease["release"] = nullptr;
    EXPECT_FALSE(CustomerExperience::decode(nullRelease).release);

    JsonValue reordered = experienceJson();
    // The order of care actions is part of the value, so the same set in another order is a
    // different document.
    std::swap(reordered["careActions"][0], reordered["careActions"][1]);
    EXPECT_NE(CustomerExperience::decode(reordered), document);

    JsonValue sameStage = experienceJson();
    // Repeated stage ids are allowed. Both entries survive in their places, and the second keeps
    // its order of 2.
    sameStage["journey"][1]["id"] = "download";
    const auto twice = CustomerExperience::decode(sameStage);
    ASSERT_EQ(twice.journey.size(), 2u);
    EXPECT_EQ(twice.journey[1].order, 2);
}

// One bad value anywhere rejects the whole document; a faulty list entry is not dropped to save
// the rest.
TEST(CustomerExperienceTest, anyFaultFailsTheWholeDocument)
{
    // The valid spelling is refund_status, so a near match must not be accepted.
    expectDecodeFailure([](JsonValue& j) { j["careActions"].push_back("refund"); }, "care action");
    expectDecodeFailure([](JsonValue& j) { j["journey"][0]["id"] = "trial"; }, "stage");
    expectDecodeFailure([](JsonValue& j) { j["claimEvidence"]["noLogPosture"]["state"] = "Verified"; }, "state");
    // An address must be present, non-empty and parsable; the next three cases break these in
    // turn.
    expectDecodeFailure([](JsonValue& j) { j["journey"][0].erase("href"); }, "href missing");
    expectDecodeFailure([](JsonValue& j) { j["journey"][0]["href"] = ""; }, "href empty");
    expectDecodeFailure([](JsonValue& j) { j["journey"][0]["href"] = "http://exa mple.net/ x"; }, "href spaces");
    for (const char* link : {"download", "pricing", "support", "refund", "privacy"}) {
        // The lambdas capture link by reference, which works because expectDecodeFailure calls
        // them before it returns.
        expectDecodeFailure([&](JsonValue& j) { j["links"].erase(link); }, std::string(link) + " missing");
        expectDecodeFailure([&](JsonValue& j) { j["links"][link] = nullptr; }, std::string(link) + " null");
        expectDecodeFailure([&](JsonValue& j) { j["links"][link] = ""; }, std::string(link) + " empty");
    }
    expectDecodeFailure([](JsonValue& j) { j["locale"] = "zh-Hans"; }, "locale");
    // Neither a fraction nor a numeric string is converted to whole hours.
    expectDecodeFailure([](JsonValue& j) { j["trialHours"] = 72.5; }, "fractional hours");
    expectDecodeFailure([](JsonValue& j) { j["trialHours"] = "72"; }, "text hours");
    expectDecodeFailure([](JsonValue& j) { j["release"]["updateRequired"] = 1; }, "numeric flag");
    expectDecodeFailure([](JsonValue& j) { j["claimEvidence"].erase("appReviewBaseline"); }, "evidence item");
    expectDecodeFailure([](JsonValue& j) { j.erase("journey"); }, "journey missing");
}
