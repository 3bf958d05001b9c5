/*
 * Serves the dedicated-IP endpoints behind FakeService and keeps each account's address and
 * credential binding. Handlers parse the body and check the session or the secrets first, then
 * take mutex_ to read or change the maps. Issuing records a grant under its request key, redeeming
 * turns it into a binding, and revoking or recovering ends or replaces that binding. Replaced
 * credentials produce receipts, which stay available for status queries. Methods ending in Locked
 * expect the caller to hold mutex_. An account has to be entitled before it can obtain a grant.
 */
#include "tests/testsupport/FakeDedicatedIPService.h"

#include "platform/text/Text.h"
#include "platform/types/Date.h"
#include "shared/credentials/DedicatedIPCredentialOperationPurpose.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"

#include <chrono>

namespace korvel::test {

namespace {

using Purpose = DedicatedIPCredentialOperationPurpose;

// The service's own clock, read on its threads: the real time, whatever clocks the application runs on.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string timeText(double unixSeconds)
{
    return text::formatISO8601(Date::fromUnixSeconds(unixSeconds), true);
}

// These are the same values FakeDedicatedIPCredentialAPI::makeStatus sets, so both fakes describe
// privacy alike.
JsonValue privacyJson()
{
    return JsonValue{{"crowdAnonymity", "single_credential_exit"},
                     {"allocationLinkage", "credential_commitment_separated"},
                     {"credentialRecovery", "device_secure_storage_required"},
                     {"customerDisclosureRequired", true},
                     {"zeroKnowledgeClaimed", false}};
}

// A missing member, a number and an empty string all come back as the empty string, so callers
// need a single check for absent or mistyped input.
std::string member(const JsonValue& body, const char* name)
{
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pair as presented, or none when either secret is not in its canonical form.
std::optional<DedicatedIPCredentialPair> presentedPair(const std::string& credential, const std::string& license)
{
    // Whatever the check throws becomes an empty result, so malformed secrets lead to an error
    // answer instead of an exception leaving the handler.
    try {
        return DedicatedIPCredentialPair::checked(credential, license);
    } catch (...) {
        return std::nullopt;
    }
}

FakeAnswer invalidSecret()
{
    return FakeAnswer::error(400, "invalid_dedicated_ip_secret", "A secret is not in its canonical form.");
}

FakeAnswer unknownCredential()
{
    return FakeAnswer::error(403, "dedicated_ip_credential_unknown", "The credential is not bound to an address.");
}

} // namespace

// The handlers capture this, so the object must stay where it is and outlive the last request the
// service routes to it.
FakeDedicatedIPService::FakeDedicatedIPService(FakeService& service, const FakeAccountService& accounts,
                                               Options options)
    : service_(service), accounts_(accounts), options_(std::move(options))
{
    service_.on("POST", "/v1/dedicated-ip/status", [this](const RecordedRequest& r) { return status(r); });
    service_.on("POST", "/v1/dedicated-ip/credentials/issue", [this](const RecordedRequest& r) { return issue(r); });
    service_.on("POST", "/v1/dedicated-ip/credentials/redeem", [this](const RecordedRequest& r) { return redeem(r); });
    service_.on("POST", "/v1/dedicated-ip/credentials/revoke", [this](const RecordedRequest& r) { return revoke(r); });
    service_.on("POST", "/v1/dedicated-ip/credentials/revocations/status",
                [this](const RecordedRequest& r) { return revocationStatus(r); });
    service_.on("POST", "/v1/dedicated-ip/credentials/recover",
                [this](const RecordedRequest& r) { return recover(r); });
}

// Entitling an account twice has no further effect. Without it, status reports the account as not
// entitled, while new grants and recoveries are refused.
void FakeDedicatedIPService::entitle(const std::string& accountId)
{
    std::lock_guard lock(mutex_);
    entitled_.insert(accountId);
}

// Uses none of the maps guarded by mutex_, so handlers call it before locking and do not hold the
// mutex during the account check.
std::optional<std::string> FakeDedicatedIPService::sessionAccount(const JsonValue& body) const
{
    const auto accountId = member(body, "accountId");
    if (accountId.empty() || !accounts_.honoursSession(accountId, member(body, "sessionToken")))
        return std::nullopt;
    return accountId;
}

// Asking is what moves the preparation on: each call for an assigned account uses up one preparing
// answer. With 2 left, two answers say "provisioning" and the third says "active".
JsonValue FakeDedicatedIPService::statusLocked(const std::string& accountId)
{
    if (!entitled_.contains(accountId))
        return FakeAccountService::notEntitledDedicatedIPStatus();
    JsonValue out{{"schemaVersion", 2}, {"feature", "dedicated_ip"}, {"privacy", privacyJson()}};
    const auto found = assignments_.find(accountId);
    if (found == assignments_.end()) {
        out["state"] = "unassigned";
        out["locationLocked"] = false;
        return out;
    }
    Assignment& assignment = found->second;
    // at() throws for an unknown region. Issuing refuses regions outside options_.places, so an
    // assignment never starts with one.
    const Place& place = options_.places.at(assignment.region);
    // Read before the countdown: with 1 left this answer still says "provisioning", yet
    // authorizedRegion and deliveredAddress already treat the address as ready afterwards.
    const bool preparing = assignment.preparingAnswersLeft > 0;
    if (preparing)
        --assignment.preparingAnswersLeft;
    out["state"] = preparing ? "provisioning" : "active";
    out["locationLocked"] = true;
    out["assignment"] = {{"region", assignment.region}, {"city", place.city}, {"countryCode", place.countryCode}};
    JsonValue delivery{{"state", preparing ? "provisioning" : "delivered"},
                       {"stage", preparing ? "allocating_address" : "ready"},
                       {"region", assignment.region},
                       {"paidUntil", assignment.paidUntil}};
    // The address appears only once it is ready; until then the client gets a retry interval
    // instead.
    if (preparing)
        delivery["retryAfterSeconds"] = 5;
    else
        delivery["ipv4"] = place.ipv4;
    out["delivery"] = delivery;
    return out;
}

// Reads the countdown without lowering it, so redeeming a grant does not use up a preparing
// answer. The replayed flag starts false and is switched on in a copy when redeem repeats an
// answer.
JsonValue FakeDedicatedIPService::credentialStatusLocked(const Assignment& assignment,
                                                         const std::string& authorizationExpiresAt,
                                                         std::int64_t generation) const
{
    const Place& place = options_.places.at(assignment.region);
    return JsonValue{
        {"schemaVersion", 2},
        {"feature", "dedicated_ip"},
        {"state", assignment.preparingAnswersLeft > 0 ? "provisioning" : "active"},
        {"locationLocked", true},
        {"privacy", privacyJson()},
        {"assignment", {{"region", assignment.region}, {"city", place.city}, {"countryCode", place.countryCode}}},
        {"authorizationExpiresAt", authorizationExpiresAt},
        {"credentialGeneration", generation},
        {"replayed", false}};
}

// Ends the sessions of the replaced credential and files a receipt under the operation id. An
// empty commitment means nothing was replaced. If 2 sessions end, the receipt says 2 and
// "converged"; if none do, it says 0 and "not_applicable".
JsonValue FakeDedicatedIPService::receiptLocked(const std::string& operationId, const std::string& replacedCommitment)
{
    // Checks that a callback is set before calling it. It runs with mutex_ held, so it must not
    // wait for another thread that needs this object.
    const int ended = replacedCommitment.empty() || !endSessions ? 0 : endSessions(replacedCommitment);
    JsonValue receipt{{"operationId", operationId},
                      {"revokedSessionCount", ended},
                      {"runtimeConvergence", ended > 0 ? "converged" : "not_applicable"},
                      {"convergenceScope", "desired_set_only"},
                      {"establishedFlowTerminationAttested", false}};
    // Revocation status queries and repeated revocations answer from this entry. A later receipt
    // for the same operation id overwrites it.
    receipts_[operationId] = receipt;
    return receipt;
}

FakeAnswer FakeDedicatedIPService::status(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto accountId = sessionAccount(body);
    if (!accountId)
        return FakeAnswer::error(401, "access_required", "The device session is not valid.");
    // The lock is needed even for a status request, because statusLocked lowers the countdown.
    std::lock_guard lock(mutex_);
    return FakeAnswer::json(200, statusLocked(*accountId).dump());
}

// Checks the request's form before looking at any state, then either finds the grant already made
// for the request key or creates one. The credential itself is not sent here, only its commitment,
// and possession is proved when the grant is redeemed.
FakeAnswer FakeDedicatedIPService::issue(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto accountId = sessionAccount(body);
    if (!accountId)
        return FakeAnswer::error(401, "access_required", "The device session is not valid.");
    const auto purpose = fromRawValue<Purpose>(member(body, "purpose"));
    const auto region = member(body, "region");
    const auto commitment = member(body, "credentialCommitment");
    const auto license = member(body, "licenseSecret");
    const auto requestKey = member(body, "requestKey");
    // Revocation works without a grant, so it is refused as a purpose here. The commitment is
    // checked for its length of 64 characters only.
    if (!purpose || *purpose == Purpose::revoke || commitment.size() != 64 || requestKey.empty())
        return FakeAnswer::error(400, "invalid_request", "The grant request is not complete.");
    if (!DedicatedIPCredentialPair::isCanonicalRandomSecret(license))
        return invalidSecret();

    std::lock_guard lock(mutex_);
    // A repeated request gets the grant it got before.
    if (const auto repeated = grants_.find(requestKey); repeated != grants_.end()) {
        // Only the account is compared. Purpose, region and authorisation expiry are those of the
        // first request with this key.
        if (repeated->second.accountId != *accountId)
            return FakeAnswer::error(409, "request_key_reused", "The request key belongs to another request.");
    } else {
        if (!entitled_.contains(*accountId))
            return FakeAnswer::error(403, "dedicated_ip_not_entitled", "The account has no dedicated IP.");
        if (!options_.places.contains(region))
            return FakeAnswer::error(409, "dedicated_ip_location_unavailable", "No dedicated address in " + region);
        const auto assignment = assignments_.find(*accountId);
        // A claim may start from nothing, so it skips the checks against an existing assignment.
        if (*purpose != Purpose::claim) {
            // Authorisation and rotation belong to the credential bound to the account's address there.
            if (assignment == assignments_.end() || assignment->second.region != region)
                return FakeAnswer::error(409, "dedicated_ip_recoverable_assignment_missing", "Nothing is assigned.");
            // The empty credential is a filler: the pair is built only to derive the licence
            // commitment, which does not need the credential to be valid.
            const auto licenseCommitment = DedicatedIPCredentialPair{"", license}.licenseCommitment();
            if (licenseCommitment != assignment->second.licenseCommitment)
                return unknownCredential();
        }
        const double now = nowSeconds();
        Grant grant;
        grant.accountId = *accountId;
        grant.purpose = std::string(rawValue(*purpose));
        grant.region = region;
        grant.credentialCommitment = commitment;
        grant.licenseSecret = license;
        // Authorisation time runs from issuing, so redeeming late does not extend it. The number
        // serves the comparison in authorizedRegion, and the text serves the answers.
        grant.authorizationEndsAt = now + options_.authorizationSeconds;
        grant.authorizationExpiresAt = timeText(grant.authorizationEndsAt);
        // Stored after the last check, so a refused request leaves its key free for another try.
        grants_[requestKey] = grant;
    }
    // Both branches leave an entry under the key, so at() finds it.
    const Grant& grant = grants_.at(requestKey);
    // The grant names its request; the service finds it again by the text.
    const std::string text = std::string(dedicatedIPGrantPrefix) + requestKey + "." + commitment;
    // The grant expiry is computed anew for each answer, while the authorisation expiry stays as
    // first recorded.
    JsonValue answer{{"schemaVersion", 1},
                     {"protocol", "commitment_token_v1"},
                     {"purpose", grant.purpose},
                     {"grant", text},
                     {"grantExpiresAt", timeText(nowSeconds() + 300)},
                     {"authorizationExpiresAt", grant.authorizationExpiresAt},
                     {"licenseGeneration", 1},
                     {"replayed", false},
                     {"zeroKnowledgeClaimed", false}};
    return FakeAnswer::json(200, answer.dump());
}

// Works without a device session: the grant text leads to the account, and the presented secrets
// must fit the recorded commitments. Refusals return before any binding changes, so the same grant
// can be tried again with the right credential.
FakeAnswer FakeDedicatedIPService::redeem(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto text = member(body, "grant");
    const auto credential = member(body, "credential");
    const auto next = member(body, "nextCredential");
    const std::string prefix(dedicatedIPGrantPrefix);
    // Searching from the end keeps dots inside a request key: "a.b" followed by a dot and the
    // commitment still yields "a.b".
    const auto dot = text.rfind('.');
    // A last dot inside the prefix is refused, because the unsigned subtraction that gives the
    // key's length would wrap around.
    if (!text.starts_with(prefix) || dot == std::string::npos || dot < prefix.size())
        return FakeAnswer::error(404, "dedicated_ip_grant_unknown", "No such grant.");
    const auto requestKey = text.substr(prefix.size(), dot - prefix.size());

    std::lock_guard lock(mutex_);
    const auto found = grants_.find(requestKey);
    if (found == grants_.end() || found->second.credentialCommitment != text.substr(dot + 1))
        return FakeAnswer::error(404, "dedicated_ip_grant_unknown", "No such grant.");
    Grant& grant = found->second;
    // Answered ahead of the credential checks, so a repeat gets the first result even if the
    // binding has changed since, and it changes nothing itself. The flag is set on a copy, which
    // keeps the stored answer as it was.
    if (grant.answer) {
        JsonValue again = *grant.answer;
        again["replayed"] = true;
        return FakeAnswer::json(200, again.dump());
    }
    // Dereferenced without a test because issue stored the raw value of a valid purpose.
    const auto purpose = *fromRawValue<Purpose>(grant.purpose);
    // The licence secret comes from the stored grant, not from this request.
    const auto presented = presentedPair(credential, grant.licenseSecret);
    if (!presented)
        return invalidSecret();
    // The credential the grant was issued for: the next one for a rotation.
    std::optional<DedicatedIPCredentialPair> bound = presented;
    // For a rotation, credential is the old one and nextCredential the new one. A missing or
    // malformed next credential leaves bound empty and ends in the mismatch answer, not the one
    // for invalid secrets.
    if (purpose == Purpose::rotate)
        bound = next.empty() ? std::nullopt : presentedPair(next, grant.licenseSecret);
    if (!bound || bound->credentialCommitment() != grant.credentialCommitment)
        return FakeAnswer::error(409, "dedicated_ip_grant_mismatch", "The grant was issued for another credential.");

    auto assignment = assignments_.find(grant.accountId);
    std::string replaced;
    std::int64_t generation = 1;
    if (purpose == Purpose::claim) {
        // A first claim, or one for another region, starts a fresh assignment with its own
        // preparation countdown and 30 paid days, which is 2592000 seconds. Claiming the same
        // region again keeps both and changes only the binding.
        if (assignment == assignments_.end() || assignment->second.region != grant.region) {
            Assignment fresh;
            fresh.region = grant.region;
            fresh.preparingAnswersLeft = options_.preparingStatusAnswers;
            fresh.paidUntil = timeText(nowSeconds() + 30 * 86400.0);
            if (assignment != assignments_.end())
                replaced = assignment->second.credentialCommitment;
            // Overwrites the old assignment in place, which is why its commitment had to be copied
            // out just before.
            assignment = assignments_.insert_or_assign(grant.accountId, fresh).first;
        } else {
            replaced = assignment->second.credentialCommitment;
        }
        // Repeated redemptions return earlier and are not counted.
        ++claims_;
    } else {
        // The assignment may have been revoked between issuing and redeeming, so it is looked for
        // again.
        if (assignment == assignments_.end())
            return FakeAnswer::error(409, "dedicated_ip_recoverable_assignment_missing", "Nothing is assigned.");
        // The presented credential must be the one bound now; if another replaced it after the
        // grant was issued, the redemption is refused.
        if (presented->credentialCommitment() != assignment->second.credentialCommitment)
            return unknownCredential();
        // From generation 3, a rotation gives 4 and an authorisation stays at 3. A claim keeps the
        // initial 1.
        generation = assignment->second.credentialGeneration + (purpose == Purpose::rotate ? 1 : 0);
        if (purpose == Purpose::rotate)
            replaced = assignment->second.credentialCommitment;
    }
    // No refusal happens past this point, so the binding changes as a whole. The replaced
    // commitment was saved above, since the next assignment overwrites it.
    Assignment& bindingOf = assignment->second;
    bindingOf.credentialCommitment = bound->credentialCommitment();
    bindingOf.licenseCommitment = bound->licenseCommitment();
    bindingOf.credentialGeneration = generation;
    bindingOf.authorizationExpiresAt = grant.authorizationExpiresAt;
    bindingOf.authorizationEndsAt = grant.authorizationEndsAt;

    JsonValue answer = credentialStatusLocked(bindingOf, grant.authorizationExpiresAt, generation);
    // An authorisation replaces no credential and gets no receipt. The operation id comes from the
    // newly bound pair, so after a rotation the status must be queried with the new credential.
    if (purpose != Purpose::authorize)
        answer["runtimeRevocation"] = receiptLocked(bound->runtimeRevocationOperationId(purpose), replaced);
    // Kept once everything has succeeded; from here on the grant only repeats this answer.
    grant.answer = answer;
    return FakeAnswer::json(200, answer.dump());
}

// The pair alone identifies what to revoke, so neither account nor session is asked for.
// Assignments are keyed by account, hence the search through them for one where both commitments
// match.
FakeAnswer FakeDedicatedIPService::revoke(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto presented = presentedPair(member(body, "credential"), member(body, "licenseSecret"));
    if (!presented)
        return invalidSecret();
    const auto operationId = presented->runtimeRevocationOperationId(Purpose::revoke);
    std::lock_guard lock(mutex_);
    for (auto entry = assignments_.begin(); entry != assignments_.end(); ++entry) {
        if (entry->second.credentialCommitment != presented->credentialCommitment() ||
            entry->second.licenseCommitment != presented->licenseCommitment())
            continue;
        // Copied first, because erasing the entry destroys the string it holds.
        const auto commitment = entry->second.credentialCommitment;
        assignments_.erase(entry);
        const auto receipt = receiptLocked(operationId, commitment);
        return FakeAnswer::json(
            200, JsonValue{{"revoked", true}, {"replayed", false}, {"runtimeRevocation", receipt}}.dump());
    }
    // A repeated revocation no longer finds an assignment, but the same pair derives the same
    // operation id and so finds its receipt. Live assignments are searched first, so a pair that
    // was bound again after a revocation is really revoked again.
    if (const auto done = receipts_.find(operationId); done != receipts_.end())
        return FakeAnswer::json(
            200, JsonValue{{"revoked", true}, {"replayed", true}, {"runtimeRevocation", done->second}}.dump());
    return unknownCredential();
}

// Returns the receipt as it was filed, so repeated polls agree unless a later operation overwrites
// it. Authorisations leave no receipts and are refused as a purpose.
FakeAnswer FakeDedicatedIPService::revocationStatus(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto purpose = fromRawValue<Purpose>(member(body, "purpose"));
    const auto presented = presentedPair(member(body, "credential"), member(body, "licenseSecret"));
    if (!purpose || *purpose == Purpose::authorize || !presented)
        return invalidSecret();
    const auto operationId = member(body, "operationId");
    std::lock_guard lock(mutex_);
    const auto found = receipts_.find(operationId);
    // Only the pair the revocation was made for may ask about it.
    if (found == receipts_.end() || presented->runtimeRevocationOperationId(*purpose) != operationId)
        return FakeAnswer::error(404, "dedicated_ip_revocation_unknown", "No such revocation.");
    return FakeAnswer::json(200, found->second.dump());
}

// Moves an existing assignment to a new pair on the strength of the session and the entitlement,
// without asking for the old credential. Region, paid period and remaining preparation stay as
// they were.
FakeAnswer FakeDedicatedIPService::recover(const RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto accountId = sessionAccount(body);
    if (!accountId)
        return FakeAnswer::error(401, "access_required", "The device session is not valid.");
    const auto presented = presentedPair(member(body, "credential"), member(body, "licenseSecret"));
    if (!presented)
        return invalidSecret();
    std::lock_guard lock(mutex_);
    const auto found = assignments_.find(*accountId);
    if (!entitled_.contains(*accountId) || found == assignments_.end())
        return FakeAnswer::error(409, "dedicated_ip_recoverable_assignment_missing", "Nothing is assigned.");
    Assignment& assignment = found->second;
    // This device's new pair takes the address over; the old credential's sessions end.
    const auto replaced = assignment.credentialCommitment;
    assignment.credentialCommitment = presented->credentialCommitment();
    assignment.licenseCommitment = presented->licenseCommitment();
    // Recovery counts like a rotation, so generation 2 becomes 3. No grant is involved, and the
    // authorisation period starts now.
    assignment.credentialGeneration += 1;
    assignment.authorizationEndsAt = nowSeconds() + options_.authorizationSeconds;
    assignment.authorizationExpiresAt = timeText(assignment.authorizationEndsAt);
    // Filed under the rotate purpose, so a later status query must name rotate and present the new
    // pair.
    const auto receipt = receiptLocked(presented->runtimeRevocationOperationId(Purpose::rotate), replaced);
    JsonValue answer{{"region", assignment.region},
                     {"credentialGeneration", assignment.credentialGeneration},
                     {"licenseGeneration", 1},
                     {"authorizationExpiresAt", assignment.authorizationExpiresAt},
                     {"paidUntil", assignment.paidUntil},
                     {"replayed", false},
                     {"runtimeRevocation", receipt}};
    return FakeAnswer::json(200, answer.dump());
}

// Tells which region a pair may use right now. Malformed secrets, no assignment, a wrong pair,
// unfinished preparation and an expired authorisation all give the same empty result. Asking does
// not advance the preparation.
std::optional<std::string> FakeDedicatedIPService::authorizedRegion(const std::string& accountId,
                                                                    const std::string& credential,
                                                                    const std::string& licenseSecret) const
{
    const auto presented = presentedPair(credential, licenseSecret);
    if (!presented)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = assignments_.find(accountId);
    if (found == assignments_.end())
        return std::nullopt;
    const Assignment& assignment = found->second;
    // The end itself no longer counts: an authorisation ending at 4600 holds at 4599.9 and is
    // refused at 4600.
    if (assignment.preparingAnswersLeft > 0 || assignment.credentialCommitment != presented->credentialCommitment() ||
        assignment.licenseCommitment != presented->licenseCommitment() ||
        assignment.authorizationEndsAt <= nowSeconds())
        return std::nullopt;
    return assignment.region;
}

int FakeDedicatedIPService::claimCount() const
{
    std::lock_guard lock(mutex_);
    return claims_;
}

// Gives the address that a status answer would show under delivery, but without using up a
// preparing answer; it is empty until preparation is over.
std::optional<std::string> FakeDedicatedIPService::deliveredAddress(const std::string& accountId) const
{
    std::lock_guard lock(mutex_);
    const auto found = assignments_.find(accountId);
    if (found == assignments_.end() || found->second.preparingAnswersLeft > 0)
        return std::nullopt;
    return options_.places.at(found->second.region).ipv4;
}

} // namespace korvel::test
