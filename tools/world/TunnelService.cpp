/*
 * Registers handlers on a FakeService that issue, revoke, cancel and renew tunnel leases, all
 * working on one lease list behind one mutex. Issuing picks an exit, rewrites and signs a fixture
 * configuration, lets the client's key in at the exit's far side and only then records the lease.
 * Revocation, cancellation, account deletion and the end of dedicated sessions all go through
 * revokeLocked, which marks the lease and takes the key out again; leases stay in the list
 * afterwards. Convergence receipts and renewals are signed from that state. Callbacks into the
 * account and dedicated-IP routes run without the mutex held, because those routes may call back
 * in here.
 */
#include "tools/world/TunnelService.h"

#include "platform/text/Text.h"
#include "shared/api/ConvergenceReceiptSignature.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace korvel::world {

namespace {

using fixtures::pointAtPeer;
using fixtures::replaceStrings;
using fixtures::TunnelFixtureValues;
using test::FakeAnswer;

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// notice the missing content itself.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

CoreRelease CoreRelease::fromBundle(const std::filesystem::path& bundle)
{
    return fromManifest(bundle / "Contents" / "Resources" / "CoreArtifacts" / "review-safe-core-manifest.json");
}

CoreRelease CoreRelease::fromManifest(const std::filesystem::path& manifestPath)
{
    CoreRelease release;
    try {
        const auto manifest = parseJson(readFile(manifestPath));
        release.id = manifest.at("id").get<std::string>();
        release.version = manifest.at("version").get<std::string>();
        release.sha256 = manifest.at("sha256").get<std::string>();
        release.source = manifest.at("source").get<std::string>();
        release.license = manifest.at("license").get<std::string>();
    } catch (...) {
        // Only the id is cleared, and it alone tells whether the release is usable. With "sha256"
        // missing from the manifest, for example, the version has already been read and stays set
        // beside the empty id.
        release.id.clear();
    }
    return release;
}

TunnelService::TunnelService(test::FakeService& service, CoreRelease release)
    : service_(service), release_(std::move(release))
{
    // The handlers capture this, so the object has to outlive any request the service still
    // dispatches to them.
    service_.on("POST", "/v1/tunnel/config", [this](const test::RecordedRequest& r) { return issue(r); });
    service_.on("POST", "/v1/tunnel/revoke", [this](const test::RecordedRequest& r) { return revoke(r); });
    service_.on("POST", "/v1/tunnel/renew", [this](const test::RecordedRequest& r) { return renew(r); });
    service_.onPattern("POST", "/v1/tunnel/revocations/[0-9a-f-]+/convergence", [this](const test::RecordedRequest& r) {
        // Cuts the id out between the fixed prefix and the last slash. For
        // "/v1/tunnel/revocations/ab-12/convergence" the prefix is 23 characters and the last
        // slash stands at 28, which leaves the five characters "ab-12".
        const auto start = std::string("/v1/tunnel/revocations/").size();
        return convergence(r.path.substr(start, r.path.rfind('/') - start));
    });
    service_.onPattern("POST", "/v1/tunnel/attempts/[0-9a-f-]+/cancel", [this](const test::RecordedRequest& r) {
        const auto start = std::string("/v1/tunnel/attempts/").size();
        return cancel(r.path.substr(start, r.path.rfind('/') - start));
    });
    service_.on("POST", "/v1/tunnel/signals", FakeAnswer::json(200, R"({"accepted":true,"privacy":"aggregate_only"})"));
    service_.onPattern("DELETE", "/v1/accounts/[A-Za-z0-9_]+",
                       [this](const test::RecordedRequest& r) { return deleteAccount(r); });
}

// The service's own clock, read on its threads: the real time, whatever clocks the application runs on, unless
// the owner gives it another.
std::string TunnelService::nowText(double offsetSeconds) const
{
    // Seconds since the Unix epoch in both branches, so the offset can simply be added; a negative
    // one gives a time in the past, as the receipts and renewals use.
    double seconds = 0;
    if (clock) {
        seconds = clock().timeIntervalSince1970();
    } else {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        seconds = std::chrono::duration<double>(since).count();
    }
    return text::formatISO8601(Date::fromUnixSeconds(seconds + offsetSeconds), true);
}

void TunnelService::addRegion(Region region)
{
    std::lock_guard lock(mutex_);
    // A region with a code already present replaces the earlier one. Leases keep only the code, so
    // a later revocation looks for the client at the far side of the replacement.
    regions_[region.code] = std::move(region);
}

void TunnelService::setDedicatedExit(Region region, DedicatedAuthorizer authorize)
{
    std::lock_guard lock(mutex_);
    dedicatedRegion_ = std::move(region);
    authorizeDedicated_ = std::move(authorize);
}

// Takes the mutex itself, so it must not be called from code here that already holds it. Leases
// that are already revoked are not counted: a second call with the same commitment returns 0
// unless a new lease was issued in between.
int TunnelService::endDedicatedSessions(const std::string& credentialCommitment)
{
    std::lock_guard lock(mutex_);
    int ended = 0;
    for (auto& lease : leases_) {
        if (lease.revoked || lease.egressMode != "dedicated" ||
            lease.dedicatedCredentialCommitment != credentialCommitment)
            continue;
        revokeLocked(lease);
        ++ended;
    }
    return ended;
}

// Dedicated leases are told by their mode before their code is looked up, since the dedicated exit
// may share a code such as "tokyo" with a shared region. The pointer leads into this object's own
// state, so it is to be used only while the lock is held.
const TunnelService::Region* TunnelService::regionOfLocked(const Lease& lease) const
{
    if (lease.egressMode == "dedicated")
        return dedicatedRegion_ ? &*dedicatedRegion_ : nullptr;
    const auto region = regions_.find(lease.region);
    return region == regions_.end() ? nullptr : &region->second;
}

FakeAnswer TunnelService::issue(const test::RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto code = body.value("preferredRegion", std::string("tokyo"));
    const bool dedicated = body.value("egressMode", std::string("shared")) == "dedicated";
    // Asked before the lock: the dedicated-IP routes end sessions here while they hold theirs.
    DedicatedAuthorizer authorize;
    {
        std::lock_guard lock(mutex_);
        // A copy, so the call below keeps a valid function even if setDedicatedExit replaces the
        // member meanwhile.
        authorize = authorizeDedicated_;
    }
    std::optional<std::string> dedicatedFor;
    if (dedicated && authorize)
        dedicatedFor =
            authorize(body.value("accountId", std::string()), body.value("dedicatedIpCredential", std::string()),
                      body.value("dedicatedIpLicenseSecret", std::string()));

    // Held until the answer is returned: the chosen region stays put, and the session number taken
    // from the list size still fits when the lease is appended.
    std::unique_lock lock(mutex_);
    // Counted before any refusal, so requests answered with configurationFailure or an error below
    // are included.
    ++configurationRequests_;
    if (configurationFailure)
        return *configurationFailure;
    const Region* chosen = nullptr;
    if (dedicated) {
        // An empty dedicatedFor never equals the code, so a missing authorizer, a refused
        // credential and an address in another region all end here.
        if (!dedicatedRegion_ || dedicatedFor != code)
            return FakeAnswer::error(403, "dedicated_ip_unavailable",
                                     "The credential does not admit a dedicated exit.");
        chosen = &*dedicatedRegion_;
    } else if (const auto region = regions_.find(code); region != regions_.end()) {
        chosen = &region->second;
    }
    // A region needs either a far side, which brings its own key, or a peer key given by hand;
    // with neither, the configuration would have no peer to name.
    if (!chosen || (!chosen->farSide && chosen->peerPublicKey.empty()))
        return FakeAnswer::error(409, "region_unavailable", "No node in " + code + ".");
    FarSide* farSide = chosen->farSide;

    Lease lease;
    lease.attemptId = body.at("tunnelAttemptId").get<std::string>();
    lease.accountId = body.value("accountId", std::string());
    // The number is the lease's place in the list, which never shrinks, so it is not given twice.
    // A third lease for an attempt starting "0a1b2c3d" becomes "tsn_e2e_3_0a1b2c3d".
    lease.sessionId = "tsn_e2e_" + std::to_string(leases_.size() + 1) + "_" + lease.attemptId.substr(0, 8);
    lease.nodeId = chosen->nodeId;
    lease.region = code;
    if (dedicated) {
        lease.egressMode = "dedicated";
        // Only the commitment of the pair is kept in the lease, and endDedicatedSessions finds the
        // lease by it.
        lease.dedicatedCredentialCommitment =
            DedicatedIPCredentialPair{body.value("dedicatedIpCredential", std::string()),
                                      body.value("dedicatedIpLicenseSecret", std::string())}
                .credentialCommitment();
    }
    lease.clientPublicKey = body.at("reviewSafeClientPublicKey").get<std::string>();
    lease.clientAddress = std::string(TunnelFixtureValues::reviewSafeClientAddress);
    // A WireGuard public key is 32 bytes. The check has to come before the edit below, which
    // dereferences the decoded key to hash it.
    const auto clientKey = text::base64Decode(lease.clientPublicKey);
    if (!clientKey || clientKey->size() != 32)
        return FakeAnswer::error(400, "invalid_client_key", "The client key is not a WireGuard key.");

    // The host name wins, then the far side's own address, then the fixture's address for a region
    // without a far side.
    const std::string endpoint = !chosen->endpointHostName.empty() ? chosen->endpointHostName
                                 : farSide                         ? farSide->options().endpointAddress
                                                                   : std::string(TunnelFixtureValues::serverAddress);
    fixtures::SignedTunnelConfigurationBuilder builder(fixtures::TunnelFixtureLane::wireGuard);
    builder.editJson([&](JsonValue& json) {
        replaceStrings(json, {{std::string(TunnelFixtureValues::sessionId), lease.sessionId},
                              {std::string(TunnelFixtureValues::nodeId), lease.nodeId},
                              {TunnelFixtureValues::clientIdentitySha256(), crypto::sha256Hex(*clientKey)},
                              {std::string(TunnelFixtureValues::serverAddress), endpoint}});
        // The fixture already describes Tokyo, so only other codes need the location rewritten.
        if (code != "tokyo")
            replaceStrings(json, {{"tokyo", code}, {"Tokyo", chosen->city}, {"JP", chosen->countryCode}});
        json["reviewSafeBaseline"]["peer"]["publicKey"] = farSide ? farSide->publicKeyBase64() : chosen->peerPublicKey;
        const JsonValue core{{"id", release_.id},
                             {"version", release_.version},
                             {"sha256", release_.sha256},
                             {"source", release_.source},
                             {"license", release_.license}};
        pointAtPeer(json, endpoint, farSide ? farSide->options().listenPort : TunnelFixtureValues::wireGuardPort, core);
    });
    if (leaseSeconds)
        builder.withExpiresAt(nowText(*leaseSeconds));
    // The override applies to configurations alone and wins over signingKey, but is announced
    // under the test key's id. Receipts and renewals do not look at it.
    if (configurationKeyOverride)
        builder.signedWith(*configurationKeyOverride, fixtures::TestSigningKeys::keyId);
    else if (signingKey)
        builder.signedWith(signingKey->key, signingKey->id);
    // Built and signed before the far side is touched, so an exception up to here leaves no client
    // let in and no lease recorded.
    const auto json = builder.json();
    // "/32" admits exactly the one client address. A refusal returns before the lease is stored,
    // so every lease in the list with a far side was accepted there.
    if (farSide && !farSide->allowClient(lease.clientPublicKey, lease.clientAddress + "/32"))
        return FakeAnswer::error(500, "node_unavailable", "The node refused the peer.");
    leases_.push_back(lease);
    return FakeAnswer::json(200, json.dump());
}

void TunnelService::revokeLocked(Lease& lease)
{
    // Several routes can end the same lease; this keeps the client from being removed a second
    // time.
    if (lease.revoked)
        return;
    lease.revoked = true;
    // When the region is gone or has no far side, the revoked mark is the whole effect.
    if (const Region* region = regionOfLocked(lease); region && region->farSide)
        region->farSide->removeClient(lease.clientPublicKey);
}

FakeAnswer TunnelService::revoke(const test::RecordedRequest& request)
{
    const auto body = parseJson(request.body);
    const auto sessionId = body.value("tunnelSessionId", std::string());
    const auto revocationId = body.value("revocationId", std::string());
    std::lock_guard lock(mutex_);
    for (auto& lease : leases_) {
        if (lease.sessionId != sessionId)
            continue;
        // Revoking a session again still answers 200 with the id of the new request; only an
        // unknown session gets 404.
        revokeLocked(lease);
        return FakeAnswer::json(
            200,
            JsonValue{{"revoked", true}, {"revocationId", revocationId}, {"convergenceReceiptAvailable", true}}.dump());
    }
    return FakeAnswer::error(404, "session_not_found", "No such tunnel session.");
}

FakeAnswer TunnelService::deleteAccount(const test::RecordedRequest& request)
{
    const std::string accountId = request.path.substr(std::string("/v1/accounts/").size());
    // The callback runs before the lock is taken: it may end dedicated sessions here, and the
    // mutex is not recursive.
    FakeAnswer answer =
        accountDeletion ? accountDeletion(request) : FakeAnswer::json(200, JsonValue{{"deleted", true}}.dump());
    // Any other status means the account still exists, so its leases stay live.
    if (answer.status != 200)
        return answer;
    std::lock_guard lock(mutex_);
    for (auto& lease : leases_)
        if (lease.accountId == accountId)
            revokeLocked(lease);
    return answer;
}

FakeAnswer TunnelService::convergence(const std::string& revocationId)
{
    std::string nodeId;
    {
        std::lock_guard lock(mutex_);
        // A revocation names the attempt that issued the lease, or the session's own revocation.
        for (const auto& lease : leases_)
            if (lease.revoked)
                nodeId = lease.nodeId;
    }
    if (nodeId.empty())
        return FakeAnswer::error(404, "revocation_not_found", "No such revocation.");
    TunnelRevocationConvergenceResponse receipt;
    receipt.schemaVersion = 1;
    receipt.contract = "session_bound_runtime_convergence_receipt_v1";
    receipt.revocationId = revocationId;
    // The hash covers the id as JSON text, quotes included: for the id ab the input is the four
    // bytes "ab" with its quotes.
    receipt.revocationBindingSha256 = crypto::sha256Hex(writeJsonBytes(JsonValue(revocationId)));
    receipt.nodeId = nodeId;
    // The three times run in order, two seconds ago, one second ago and now, so the revocation
    // precedes the node's acknowledgement and that precedes the check.
    receipt.databaseRevokedAt = nowText(-2);
    receipt.converged = true;
    receipt.runtimeRevisionSha256 = crypto::sha256Hex(writeJsonBytes(JsonValue(nodeId)));
    receipt.runtimeAckObservedAt = nowText(-1);
    receipt.checkedAt = nowText();
    JsonValue json = TunnelRevocationConvergenceUnsignedPayload::fromResponse(receipt).encode();
    const auto& key = signingKey ? signingKey->key : fixtures::TestSigningKeys::configurationKey();
    const std::string keyId = signingKey ? signingKey->id : fixtures::TestSigningKeys::keyId;
    // Signed over the canonical form of the payload before receiptSignature is added, so whoever
    // verifies it has to leave that field out.
    const auto signature = key.signature(canonicalJsonBytes(json));
    json["receiptSignature"] = std::string("ed25519:v1:") + keyId + ":" + text::base64UrlEncode(signature);
    return FakeAnswer::json(200, json.dump());
}

FakeAnswer TunnelService::cancel(const std::string& attemptId)
{
    std::lock_guard lock(mutex_);
    for (auto& lease : leases_) {
        if (lease.attemptId != attemptId)
            continue;
        revokeLocked(lease);
        // The attempt id doubles as the revocation id, which the client can then put in the
        // convergence path.
        return FakeAnswer::json(200, JsonValue{{"state", "revocation_pending"}, {"revocationId", attemptId}}.dump());
    }
    // An attempt without a lease is a normal outcome of cancelling early, hence 200 and not an
    // error.
    return FakeAnswer::json(200, JsonValue{{"state", "not_issued"}}.dump());
}

FakeAnswer TunnelService::renew(const test::RecordedRequest& request)
{
    std::lock_guard lock(mutex_);
    if (!renewalSeconds)
        return FakeAnswer::error(503, "renewal_unavailable", "Renewal is not offered.");
    const auto body = parseJson(request.body);
    const auto sessionId = body.value("tunnelSessionId", std::string());
    // A revoked session is treated like an unknown one and gets the same 404, so a renewal cannot
    // bring it back.
    const auto live = std::find_if(leases_.begin(), leases_.end(),
                                   [&](const Lease& lease) { return lease.sessionId == sessionId && !lease.revoked; });
    if (live == leases_.end())
        return FakeAnswer::error(404, "session_not_found", "No such tunnel session.");
    if (body.value("nodeId", std::string()) != live->nodeId)
        return FakeAnswer::error(409, "tunnel_renewal_binding_mismatch", "The renewal names another node.");

    TunnelLeaseRenewalResponse renewal;
    renewal.schemaVersion = 1;
    // Fields read with at() throw when the request lacks them, which happens before anything is
    // signed or recorded.
    renewal.renewalAttemptId = body.at("renewalAttemptId").get<std::string>();
    renewal.sessionId = sessionId;
    renewal.nodeId = live->nodeId;
    renewal.protocol = body.at("protocol").get<std::string>();
    renewal.configVersion = body.at("configVersion").get<std::int64_t>();
    renewal.clientIdentitySha256 = body.at("clientIdentitySha256").get<std::string>();
    renewal.previousExpiresAt = body.at("expectedExpiresAt").get<std::string>();
    renewal.issuedAt = nowText(-1);
    // Counted from now, not from the previous expiry: with renewalSeconds 600 at 12:00:00,
    // issuedAt is 11:59:59 and expiresAt 12:10:00.
    renewal.expiresAt = nowText(*renewalSeconds);
    // Fixed values; the far side is not asked during a renewal.
    renewal.runtimeAck = {"exact_node_ack", "wireguard_exact_peer_set", std::string(64, 'e')};
    // Has to follow the assignments above, since the signature covers the values as they stand
    // here.
    const Bytes message = TunnelLeaseRenewalUnsignedPayload::from(renewal).canonicalMessage();
    const auto& key = signingKey ? signingKey->key : fixtures::TestSigningKeys::configurationKey();
    const std::string keyId = signingKey ? signingKey->id : fixtures::TestSigningKeys::keyId;
    renewal.renewalSignature = std::string("ed25519:v1:") + keyId + ":" + text::base64UrlEncode(key.signature(message));
    renewals_.push_back({sessionId, renewal.renewalAttemptId, renewal.previousExpiresAt, renewal.expiresAt});
    return FakeAnswer::json(200, writeJson(renewal.encode()));
}

// Returns a copy taken under the lock, in order of issue and with revoked leases included; later
// changes do not show in it.
std::vector<TunnelService::Lease> TunnelService::leases() const
{
    std::lock_guard lock(mutex_);
    return leases_;
}

// Finds revoked leases too, so a caller can look at the revoked mark after a session has ended.
std::optional<TunnelService::Lease> TunnelService::lease(const std::string& sessionId) const
{
    std::lock_guard lock(mutex_);
    for (const auto& lease : leases_)
        if (lease.sessionId == sessionId)
            return lease;
    return std::nullopt;
}

std::vector<TunnelService::Renewal> TunnelService::renewals() const
{
    std::lock_guard lock(mutex_);
    return renewals_;
}

// Counts requests rather than leases, so it can exceed the size of leases().
int TunnelService::configurationRequests() const
{
    std::lock_guard lock(mutex_);
    return configurationRequests_;
}

} // namespace korvel::world
