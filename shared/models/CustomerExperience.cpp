#include "shared/models/CustomerExperience.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

CustomerExperienceLinks CustomerExperienceLinks::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerExperienceLinks out;
    out.download = modelcoding::requiredURL(r, "download");
    out.pricing = modelcoding::requiredURL(r, "pricing");
    out.support = modelcoding::requiredURL(r, "support");
    out.refund = modelcoding::requiredURL(r, "refund");
    out.privacy = modelcoding::requiredURL(r, "privacy");
    return out;
}

JsonValue CustomerExperienceLinks::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("download", modelcoding::encodeURL(download));
    w.set("pricing", modelcoding::encodeURL(pricing));
    w.set("support", modelcoding::encodeURL(support));
    w.set("refund", modelcoding::encodeURL(refund));
    w.set("privacy", modelcoding::encodeURL(privacy));
    return w.take();
}

CustomerExperienceRelease CustomerExperienceRelease::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerExperienceRelease out;
    out.version = r.required<std::string>("version");
    out.updateRequired = r.required<bool>("updateRequired");
    out.actionLabel = r.required<std::string>("actionLabel");
    out.url = modelcoding::optionalURL(r, "url");
    return out;
}

JsonValue CustomerExperienceRelease::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("version", version);
    w.set("updateRequired", updateRequired);
    w.set("actionLabel", actionLabel);
    if (url)
        w.set("url", modelcoding::encodeURL(*url));
    return w.take();
}

CustomerJourneyStep CustomerJourneyStep::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerJourneyStep out;
    out.id = r.required<CustomerJourneyStageId>("id");
    out.order = r.required<std::int64_t>("order");
    out.title = r.required<std::string>("title");
    out.body = r.required<std::string>("body");
    out.actionLabel = r.required<std::string>("actionLabel");
    out.href = modelcoding::requiredURL(r, "href");
    return out;
}

JsonValue CustomerJourneyStep::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("id", id);
    w.set("order", order);
    w.set("title", title);
    w.set("body", body);
    w.set("actionLabel", actionLabel);
    w.set("href", modelcoding::encodeURL(href));
    return w.take();
}

CustomerExperiencePillar CustomerExperiencePillar::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerExperiencePillar out;
    out.id = r.required<std::string>("id");
    out.category = r.required<std::string>("category");
    out.title = r.required<std::string>("title");
    out.body = r.required<std::string>("body");
    out.proofLabel = r.required<std::string>("proofLabel");
    return out;
}

JsonValue CustomerExperiencePillar::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("id", id);
    w.set("category", category);
    w.set("title", title);
    w.set("body", body);
    w.set("proofLabel", proofLabel);
    return w.take();
}

TrustProof TrustProof::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TrustProof out;
    out.id = r.required<std::string>("id");
    out.category = r.required<std::string>("category");
    out.title = r.required<std::string>("title");
    out.body = r.required<std::string>("body");
    out.evidenceLabel = r.required<std::string>("evidenceLabel");
    out.defaultOn = r.required<bool>("defaultOn");
    return out;
}

JsonValue TrustProof::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("id", id);
    w.set("category", category);
    w.set("title", title);
    w.set("body", body);
    w.set("evidenceLabel", evidenceLabel);
    w.set("defaultOn", defaultOn);
    return w.take();
}

ProtectionCapability ProtectionCapability::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ProtectionCapability out;
    out.id = r.required<std::string>("id");
    out.category = r.required<std::string>("category");
    out.title = r.required<std::string>("title");
    out.body = r.required<std::string>("body");
    out.stateLabel = r.required<std::string>("stateLabel");
    out.defaultEnabled = r.required<bool>("defaultEnabled");
    return out;
}

JsonValue ProtectionCapability::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("id", id);
    w.set("category", category);
    w.set("title", title);
    w.set("body", body);
    w.set("stateLabel", stateLabel);
    w.set("defaultEnabled", defaultEnabled);
    return w.take();
}

MarketAssurance MarketAssurance::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    MarketAssurance out;
    out.id = r.required<std::string>("id");
    out.category = r.required<std::string>("category");
    out.title = r.required<std::string>("title");
    out.body = r.required<std::string>("body");
    out.proofLabel = r.required<std::string>("proofLabel");
    out.releaseState = r.required<std::string>("releaseState");
    return out;
}

JsonValue MarketAssurance::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("id", id);
    w.set("category", category);
    w.set("title", title);
    w.set("body", body);
    w.set("proofLabel", proofLabel);
    w.set("releaseState", releaseState);
    return w.take();
}

CustomerClaimEvidenceItem CustomerClaimEvidenceItem::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerClaimEvidenceItem out;
    out.state = r.required<CustomerClaimEvidenceState>("state");
    out.publicLabel = r.required<std::string>("publicLabel");
    out.releaseBlocked = r.required<bool>("releaseBlocked");
    return out;
}

JsonValue CustomerClaimEvidenceItem::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("state", state);
    w.set("publicLabel", publicLabel);
    w.set("releaseBlocked", releaseBlocked);
    return w.take();
}

CustomerClaimEvidence CustomerClaimEvidence::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerClaimEvidence out;
    out.restrictedNetwork = r.required<CustomerClaimEvidenceItem>("restrictedNetwork");
    out.leakProtection = r.required<CustomerClaimEvidenceItem>("leakProtection");
    out.noLogPosture = r.required<CustomerClaimEvidenceItem>("noLogPosture");
    out.appReviewBaseline = r.required<CustomerClaimEvidenceItem>("appReviewBaseline");
    return out;
}

JsonValue CustomerClaimEvidence::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("restrictedNetwork", restrictedNetwork);
    w.set("leakProtection", leakProtection);
    w.set("noLogPosture", noLogPosture);
    w.set("appReviewBaseline", appReviewBaseline);
    return w.take();
}

CustomerExperience CustomerExperience::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CustomerExperience out;
    out.locale = r.required<LocaleCode>("locale");
    out.platform = r.required<std::string>("platform");
    out.brand = r.required<std::string>("brand");
    out.trialHours = r.required<std::int64_t>("trialHours");
    out.pillars = r.optional<std::vector<CustomerExperiencePillar>>("pillars");
    out.trustProofs = r.optional<std::vector<TrustProof>>("trustProofs");
    out.protectionCapabilities = r.optional<std::vector<ProtectionCapability>>("protectionCapabilities");
    out.marketAssurances = r.optional<std::vector<MarketAssurance>>("marketAssurances");
    out.journey = r.required<std::vector<CustomerJourneyStep>>("journey");
    out.trustMarks = r.required<std::vector<std::string>>("trustMarks");
    out.claimEvidence = r.optional<CustomerClaimEvidence>("claimEvidence");
    out.careActions = r.required<std::vector<CustomerCareAction>>("careActions");
    out.links = r.required<CustomerExperienceLinks>("links");
    out.release = r.optional<CustomerExperienceRelease>("release");
    return out;
}

JsonValue CustomerExperience::encode() const
{
    modelcoding::ObjectWriter w(14);
    w.set("locale", locale);
    w.set("platform", platform);
    w.set("brand", brand);
    w.set("trialHours", trialHours);
    w.setIfPresent("pillars", pillars);
    w.setIfPresent("trustProofs", trustProofs);
    w.setIfPresent("protectionCapabilities", protectionCapabilities);
    w.setIfPresent("marketAssurances", marketAssurances);
    w.set("journey", journey);
    w.set("trustMarks", trustMarks);
    w.setIfPresent("claimEvidence", claimEvidence);
    w.set("careActions", careActions);
    w.set("links", links);
    w.setIfPresent("release", release);
    return w.take();
}

} // namespace korvel
