/*
 * Converts the customer-experience document and its nested records to and from JSON by means of
 * member tables. A table pairs a JSON key with a pointer to the struct field that holds it, and
 * the decode and encode of that struct hand the same table to modelcoding, so a key cannot be
 * spelled differently in the two directions. Fields listed as optional are std::optional in their
 * struct; the rest have to be in the input. A new struct field needs a table entry too: without
 * one, operator== compares it but it is neither read nor written.
 */
#include "shared/models/CustomerExperience.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of CustomerExperienceLinks, each named once.
constexpr auto customerExperienceLinksMembers = std::tuple{
    modelcoding::required("download", &CustomerExperienceLinks::download, modelcoding::urlReference),
    modelcoding::required("pricing", &CustomerExperienceLinks::pricing, modelcoding::urlReference),
    modelcoding::required("support", &CustomerExperienceLinks::support, modelcoding::urlReference),
    modelcoding::required("refund", &CustomerExperienceLinks::refund, modelcoding::urlReference),
    modelcoding::required("privacy", &CustomerExperienceLinks::privacy, modelcoding::urlReference),
};

// All five addresses are required, so an object that lacks just one, say refund, fails as a whole
// instead of yielding a partly filled set of links.
CustomerExperienceLinks CustomerExperienceLinks::decode(const JsonValue& json)
{
    // The record type is spelled out because it appears only in the result and cannot be deduced
    // from the JSON; encodeRecord takes its type from *this.
    return modelcoding::decodeRecord<CustomerExperienceLinks>(json, customerExperienceLinksMembers);
}

JsonValue CustomerExperienceLinks::encode() const
{
    return modelcoding::encodeRecord(*this, customerExperienceLinksMembers);
}

// The JSON members of CustomerExperienceRelease, each named once.
constexpr auto customerExperienceReleaseMembers = std::tuple{
    modelcoding::required("version", &CustomerExperienceRelease::version),
    modelcoding::required("updateRequired", &CustomerExperienceRelease::updateRequired),
    modelcoding::required("actionLabel", &CustomerExperienceRelease::actionLabel),
    modelcoding::optional("url", &CustomerExperienceRelease::url, modelcoding::urlReference),
};

// Only url may be missing: a notice with version, updateRequired and actionLabel decodes and
// leaves url empty. A caller has to test url before using it, even when updateRequired is true.
CustomerExperienceRelease CustomerExperienceRelease::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<CustomerExperienceRelease>(json, customerExperienceReleaseMembers);
}

JsonValue CustomerExperienceRelease::encode() const
{
    return modelcoding::encodeRecord(*this, customerExperienceReleaseMembers);
}

// The JSON members of CustomerJourneyStep, each named once.
constexpr auto customerJourneyStepMembers = std::tuple{
    modelcoding::required("id", &CustomerJourneyStep::id),
    modelcoding::required("order", &CustomerJourneyStep::order),
    modelcoding::required("title", &CustomerJourneyStep::title),
    modelcoding::required("body", &CustomerJourneyStep::body),
    modelcoding::required("actionLabel", &CustomerJourneyStep::actionLabel),
    modelcoding::required("href", &CustomerJourneyStep::href, modelcoding::urlReference),
};

// The id is an enumeration whose JSON spellings sit in RawValues in the header, so "start_trial"
// stands for startTrial. The order number is read as plain data; nothing here sorts by it or
// compares it with the step's place in the array.
CustomerJourneyStep CustomerJourneyStep::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<CustomerJourneyStep>(json, customerJourneyStepMembers);
}

JsonValue CustomerJourneyStep::encode() const
{
    return modelcoding::encodeRecord(*this, customerJourneyStepMembers);
}

// The JSON members of CustomerExperiencePillar, each named once.
constexpr auto customerExperiencePillarMembers = std::tuple{
    modelcoding::required("id", &CustomerExperiencePillar::id),
    modelcoding::required("category", &CustomerExperiencePillar::category),
    modelcoding::required("title", &CustomerExperiencePillar::title),
    modelcoding::required("body", &CustomerExperiencePillar::body),
    modelcoding::required("proofLabel", &CustomerExperiencePillar::proofLabel),
};

// The category is kept as the text that was sent, with no list of known values, so a new category
// needs no change here.
CustomerExperiencePillar CustomerExperiencePillar::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<CustomerExperiencePillar>(json, customerExperiencePillarMembers);
}

JsonValue CustomerExperiencePillar::encode() const
{
    return modelcoding::encodeRecord(*this, customerExperiencePillarMembers);
}

// The JSON members of TrustProof, each named once.
constexpr auto trustProofMembers = std::tuple{
    modelcoding::required("id", &TrustProof::id),
    modelcoding::required("category", &TrustProof::category),
    modelcoding::required("title", &TrustProof::title),
    modelcoding::required("body", &TrustProof::body),
    modelcoding::required("evidenceLabel", &TrustProof::evidenceLabel),
    modelcoding::required("defaultOn", &TrustProof::defaultOn),
};

// defaultOn has to be stated in the JSON. The false in the struct only initializes an object built
// in code and does not stand in for a missing key.
TrustProof TrustProof::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TrustProof>(json, trustProofMembers);
}

JsonValue TrustProof::encode() const
{
    return modelcoding::encodeRecord(*this, trustProofMembers);
}

// The JSON members of ProtectionCapability, each named once.
constexpr auto protectionCapabilityMembers = std::tuple{
    modelcoding::required("id", &ProtectionCapability::id),
    modelcoding::required("category", &ProtectionCapability::category),
    modelcoding::required("title", &ProtectionCapability::title),
    modelcoding::required("body", &ProtectionCapability::body),
    modelcoding::required("stateLabel", &ProtectionCapability::stateLabel),
    modelcoding::required("defaultEnabled", &ProtectionCapability::defaultEnabled),
};

// The shape is close to TrustProof, but the last two keys are stateLabel and defaultEnabled. The
// tables cannot be swapped, since their member pointers belong to different structs.
ProtectionCapability ProtectionCapability::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ProtectionCapability>(json, protectionCapabilityMembers);
}

JsonValue ProtectionCapability::encode() const
{
    return modelcoding::encodeRecord(*this, protectionCapabilityMembers);
}

// The JSON members of MarketAssurance, each named once.
constexpr auto marketAssuranceMembers = std::tuple{
    modelcoding::required("id", &MarketAssurance::id),
    modelcoding::required("category", &MarketAssurance::category),
    modelcoding::required("title", &MarketAssurance::title),
    modelcoding::required("body", &MarketAssurance::body),
    modelcoding::required("proofLabel", &MarketAssurance::proofLabel),
    modelcoding::required("releaseState", &MarketAssurance::releaseState),
};

// releaseState is free text here, unlike the state of a claim evidence item, which is an
// enumeration. A word this code has not seen before is therefore carried along unchanged.
MarketAssurance MarketAssurance::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<MarketAssurance>(json, marketAssuranceMembers);
}

JsonValue MarketAssurance::encode() const
{
    return modelcoding::encodeRecord(*this, marketAssuranceMembers);
}

// The JSON members of CustomerClaimEvidenceItem, each named once.
constexpr auto customerClaimEvidenceItemMembers = std::tuple{
    modelcoding::required("state", &CustomerClaimEvidenceItem::state),
    modelcoding::required("publicLabel", &CustomerClaimEvidenceItem::publicLabel),
    modelcoding::required("releaseBlocked", &CustomerClaimEvidenceItem::releaseBlocked),
};

// releaseBlocked is required because its initializer is false, the value that lets a claim be
// shown. Making it optional in the table would need a decision on what a missing flag means.
CustomerClaimEvidenceItem CustomerClaimEvidenceItem::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<CustomerClaimEvidenceItem>(json, customerClaimEvidenceItemMembers);
}

JsonValue CustomerClaimEvidenceItem::encode() const
{
    return modelcoding::encodeRecord(*this, customerClaimEvidenceItemMembers);
}

// The JSON members of CustomerClaimEvidence, each named once.
constexpr auto customerClaimEvidenceMembers = std::tuple{
    modelcoding::required("restrictedNetwork", &CustomerClaimEvidence::restrictedNetwork),
    modelcoding::required("leakProtection", &CustomerClaimEvidence::leakProtection),
    modelcoding::required("noLogPosture", &CustomerClaimEvidence::noLogPosture),
    modelcoding::required("appReviewBaseline", &CustomerClaimEvidence::appReviewBaseline),
};

// The four claims are fixed keys rather than an array, and each holds an item with its own table.
// Evidence that has leakProtection but not noLogPosture fails; it does not come back with a
// default item in the gap.
CustomerClaimEvidence CustomerClaimEvidence::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<CustomerClaimEvidence>(json, customerClaimEvidenceMembers);
}

// All four items go out, including those still at their initial values, so an object built in code
// should have each one set before it is encoded.
JsonValue CustomerClaimEvidence::encode() const
{
    return modelcoding::encodeRecord(*this, customerClaimEvidenceMembers);
}

// The JSON members of CustomerExperience, each named once.
constexpr auto customerExperienceMembers = std::tuple{
    modelcoding::required("locale", &CustomerExperience::locale),
    modelcoding::required("platform", &CustomerExperience::platform),
    modelcoding::required("brand", &CustomerExperience::brand),
    modelcoding::required("trialHours", &CustomerExperience::trialHours),
    modelcoding::optional("pillars", &CustomerExperience::pillars),
    modelcoding::optional("trustProofs", &CustomerExperience::trustProofs),
    modelcoding::optional("protectionCapabilities", &CustomerExperience::protectionCapabilities),
    modelcoding::optional("marketAssurances", &CustomerExperience::marketAssurances),
    modelcoding::required("journey", &CustomerExperience::journey),
    modelcoding::required("trustMarks", &CustomerExperience::trustMarks),
    modelcoding::optional("claimEvidence", &CustomerExperience::claimEvidence),
    modelcoding::required("careActions", &CustomerExperience::careActions),
    modelcoding::required("links", &CustomerExperience::links),
    modelcoding::optional("release", &CustomerExperience::release),
};

// This is the root of the document, and the other records in this namespace hang below it. A
// missing "pillars" key leaves the optional unset, while "pillars": [] gives a set optional
// holding an empty vector. The journey, trustMarks and careActions arrays have to be present, yet
// no minimum length is asked of them here.
CustomerExperience CustomerExperience::decode(const JsonValue& json)
{
    // Nothing is caught here, so an exception from a nested record reaches the caller, who gets no
    // document at all rather than a partial one.
    return modelcoding::decodeRecord<CustomerExperience>(json, customerExperienceMembers);
}

// An unset optional array and an empty one are distinct states of the object. Code that edits a
// document before encoding it should not replace one with the other, for instance through
// value_or.
JsonValue CustomerExperience::encode() const
{
    return modelcoding::encodeRecord(*this, customerExperienceMembers);
}

} // namespace korvel
