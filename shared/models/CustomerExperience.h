/*
 * Defines the customer-experience document as plain value types: a root record that owns its
 * nested records directly, in vectors or in optionals. The enumerations each come with a RawValues
 * specialization that ties the enumerators to their JSON texts. The records declare decode and
 * encode, which translate between a JsonValue and the struct, and a defaulted equality that
 * compares field by field. There are no pointers between records, so copying a document copies all
 * it holds.
 */
#pragma once

#include "platform/json/Json.h"
#include "platform/url/URL.h"
#include "shared/models/LocaleCode.h"
#include "shared/models/ModelCoding.h"
#include "shared/models/RawValueEnum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class CustomerJourneyStageId { download, startTrial, connect, subscribeOrRestore, supportCare };
// The specialization follows the enumeration directly so that it is known before any code asks for
// the raw values of this type.
template <> struct RawValues<CustomerJourneyStageId> {
    static constexpr std::string_view typeName = "CustomerJourneyStageId";
    // These texts are the JSON form, so changing one changes the format, while an enumerator can
    // be renamed freely. A new enumerator needs its own row: the array takes its length from the
    // rows and not from the enumeration.
    static constexpr std::pair<CustomerJourneyStageId, std::string_view> cases[] = {
        {CustomerJourneyStageId::download, "download"},
        {CustomerJourneyStageId::startTrial, "start_trial"},
        {CustomerJourneyStageId::connect, "connect"},
        {CustomerJourneyStageId::subscribeOrRestore, "subscribe_or_restore"},
        {CustomerJourneyStageId::supportCare, "support_care"},
    };
};
enum class CustomerCareAction { support, refundStatus, serviceCredit, diagnostics };
template <> struct RawValues<CustomerCareAction> {
    static constexpr std::string_view typeName = "CustomerCareAction";
    // Here too the JSON text uses underscores where the enumerator uses capitals: refundStatus is
    // "refund_status".
    static constexpr std::pair<CustomerCareAction, std::string_view> cases[] = {
        {CustomerCareAction::support, "support"},
        {CustomerCareAction::refundStatus, "refund_status"},
        {CustomerCareAction::serviceCredit, "service_credit"},
        {CustomerCareAction::diagnostics, "diagnostics"},
    };
};
enum class CustomerClaimEvidenceState { monitored, limitedUntilVerified, verified };
template <> struct RawValues<CustomerClaimEvidenceState> {
    static constexpr std::string_view typeName = "CustomerClaimEvidenceState";
    // The middle state, limited_until_verified, is a value of its own and is neither monitored nor
    // verified, so code that switches on the state has three cases to handle.
    static constexpr std::pair<CustomerClaimEvidenceState, std::string_view> cases[] = {
        {CustomerClaimEvidenceState::monitored, "monitored"},
        {CustomerClaimEvidenceState::limitedUntilVerified, "limited_until_verified"},
        {CustomerClaimEvidenceState::verified, "verified"},
    };
};

// Where the service's pages live.
struct CustomerExperienceLinks {
    platform::URL download;
    platform::URL pricing;
    platform::URL support;
    platform::URL refund;
    platform::URL privacy;

    // Defaulted, so a field added to the struct joins the comparison without further work.
    bool operator==(const CustomerExperienceLinks&) const = default;

    static CustomerExperienceLinks decode(const JsonValue& json);
    JsonValue encode() const;
};

// Release notice of the document.
struct CustomerExperienceRelease {
    std::string version;
    bool updateRequired = false;
    std::string actionLabel;
    // Unset when the notice names no address; the other three fields do not depend on it.
    std::optional<platform::URL> url;

    bool operator==(const CustomerExperienceRelease&) const = default;

    static CustomerExperienceRelease decode(const JsonValue& json);
    JsonValue encode() const;
};

// One step of the customer journey; carried in the received order.
struct CustomerJourneyStep {
    // Value initialization picks the enumerator numbered zero, which is download. A default-built
    // step therefore looks like a real stage until id is assigned.
    CustomerJourneyStageId id{};
    // Data from the service, separate from the step's position in the journey vector; the two are
    // not tied together by these types.
    std::int64_t order = 0;
    std::string title;
    std::string body;
    std::string actionLabel;
    platform::URL href;

    bool operator==(const CustomerJourneyStep&) const = default;

    static CustomerJourneyStep decode(const JsonValue& json);
    JsonValue encode() const;
};

struct CustomerExperiencePillar {
    std::string id;
    std::string category;
    std::string title;
    std::string body;
    std::string proofLabel;

    bool operator==(const CustomerExperiencePillar&) const = default;

    static CustomerExperiencePillar decode(const JsonValue& json);
    JsonValue encode() const;
};

struct TrustProof {
    std::string id;
    std::string category;
    std::string title;
    std::string body;
    std::string evidenceLabel;
    bool defaultOn = false;

    bool operator==(const TrustProof&) const = default;

    static TrustProof decode(const JsonValue& json);
    JsonValue encode() const;
};

struct ProtectionCapability {
    std::string id;
    std::string category;
    std::string title;
    std::string body;
    std::string stateLabel;
    bool defaultEnabled = false;

    bool operator==(const ProtectionCapability&) const = default;

    static ProtectionCapability decode(const JsonValue& json);
    JsonValue encode() const;
};

struct MarketAssurance {
    std::string id;
    std::string category;
    std::string title;
    std::string body;
    std::string proofLabel;
    std::string releaseState;

    bool operator==(const MarketAssurance&) const = default;

    static MarketAssurance decode(const JsonValue& json);
    JsonValue encode() const;
};

struct CustomerClaimEvidenceItem {
    // Starts as monitored, the first enumerator, so reordering the enumeration would change what a
    // default-built item claims.
    CustomerClaimEvidenceState state{};
    std::string publicLabel;
    // True withholds the claim from the interface.
    bool releaseBlocked = false;

    bool operator==(const CustomerClaimEvidenceItem&) const = default;

    static CustomerClaimEvidenceItem decode(const JsonValue& json);
    JsonValue encode() const;
};

// Each claim has a named field, so adding one means a new field here and a new entry in the member
// table of the source file.
struct CustomerClaimEvidence {
    CustomerClaimEvidenceItem restrictedNetwork;
    CustomerClaimEvidenceItem leakProtection;
    CustomerClaimEvidenceItem noLogPosture;
    CustomerClaimEvidenceItem appReviewBaseline;

    bool operator==(const CustomerClaimEvidence&) const = default;

    static CustomerClaimEvidence decode(const JsonValue& json);
    JsonValue encode() const;
};

// The service's customer-experience document for one language and platform. An absent optional array
// stays apart from an empty one.
struct CustomerExperience {
    LocaleCode locale{};
    // Plain text, in contrast to locale, so this type does not limit which platform names may
    // appear.
    std::string platform;
    std::string brand;
    std::int64_t trialHours = 0;
    // Three states have to be kept apart by readers: unset, set but empty, and set with entries.
    // Test the optional before going through the vector.
    std::optional<std::vector<CustomerExperiencePillar>> pillars;
    std::optional<std::vector<TrustProof>> trustProofs;
    std::optional<std::vector<ProtectionCapability>> protectionCapabilities;
    std::optional<std::vector<MarketAssurance>> marketAssurances;
    std::vector<CustomerJourneyStep> journey;
    std::vector<std::string> trustMarks;
    std::optional<CustomerClaimEvidence> claimEvidence;
    std::vector<CustomerCareAction> careActions;
    CustomerExperienceLinks links;
    std::optional<CustomerExperienceRelease> release;

    // Vector order and optional state both count: the same steps in another order are unequal, and
    // an unset pillars differs from an empty one.
    bool operator==(const CustomerExperience&) const = default;

    static CustomerExperience decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
