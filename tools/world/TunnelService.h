#pragma once

#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "tests/testsupport/FakeService.h"
#include "tools/world/FarSide.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::world {

// The installed WireGuard core as the bundle describes it; issued configurations name exactly this release.
struct CoreRelease {
    std::string id;
    std::string version;
    std::string sha256;
    std::string source;
    std::string license;

    // From the bundle's review-safe core manifest; id empty when it cannot be read.
    static CoreRelease fromBundle(const std::filesystem::path& bundle);
    // From a review-safe core manifest file (an installed host's); id empty when it cannot be read.
    static CoreRelease fromManifest(const std::filesystem::path& manifest);
};

// The service's tunnel routes over the loopback FakeService: issues signed configurations whose WireGuard server
// is the far side of the requested region (letting the client's key in there), answers cancellations,
// revocations (taking the client out again), convergence checks with signed receipts, renewals and signals, and
// the account deletion, which ends every lease of the account as a revocation does.
// Handlers run on the server's threads.
class TunnelService {
public:
    struct Region {
        std::string code; // as the client sends it ("tokyo")
        std::string nodeId;
        FarSide* farSide = nullptr;
        // The location as configurations name it.
        std::string city = "Tokyo";
        std::string countryCode = "JP";
        // The name configurations give the WireGuard endpoint by, as the service does; empty: its address.
        std::string endpointHostName;
        // Without a far side (a client whose core carries no packets, as in the application benchmark): the key
        // configurations name the peer by; nobody is let in anywhere.
        std::string peerPublicKey;
    };

    // One issued lease.
    struct Lease {
        std::string attemptId;
        std::string accountId;
        std::string sessionId;
        std::string nodeId;
        std::string region;
        std::string clientPublicKey;
        std::string clientAddress;
        // "dedicated" for a lease on the dedicated exit, with the commitment of the credential it presented.
        std::string egressMode = "shared";
        std::string dedicatedCredentialCommitment;
        bool revoked = false;
    };

    TunnelService(test::FakeService& service, CoreRelease release);

    void addRegion(Region region);

    // Whom a dedicated-IP credential admits: the region of the account's dedicated address for that pair, or none.
    using DedicatedAuthorizer = std::function<std::optional<std::string>(
        const std::string& accountId, const std::string& credential, const std::string& licenseSecret)>;
    // Requests for the dedicated egress mode that the authorizer admits, for the region of that address, get a
    // configuration of this exit; the others are refused.
    void setDedicatedExit(Region region, DedicatedAuthorizer authorize);
    // Revokes the live leases of the dedicated credential with this commitment; how many there were.
    int endDedicatedSessions(const std::string& credentialCommitment);

    // The key configurations are signed with (the bundle's by default).
    std::optional<crypto::Ed25519PrivateKey> configurationKeyOverride;
    // The service's own key for configurations, receipts and renewals, and its id: the key a build was made to
    // trust (an installed package's). The test process's key when unset.
    struct SigningKey {
        crypto::Ed25519PrivateKey key;
        std::string id;
    };
    std::optional<SigningKey> signingKey;
    // When set, configuration requests get this answer instead (a 503, say).
    std::optional<test::FakeAnswer> configurationFailure;
    // The lease length of issued configurations, from the time of issue; none keeps the fixture's far expiry.
    std::optional<double> leaseSeconds;

    // When set, renewals of a live lease are signed for that many seconds from the time of renewal; otherwise
    // renewal is not offered (503).
    std::optional<double> renewalSeconds;

    // The service's clock, read on the server's threads; the real time when unset.
    std::function<Date()> clock;

    // When set, account deletions are answered by it (the account routes), and end the account's leases only
    // when it deleted the account.
    test::FakeHandler accountDeletion;

    // One signed renewal.
    struct Renewal {
        std::string sessionId;
        std::string renewalAttemptId;
        std::string previousExpiresAt;
        std::string expiresAt;
    };

    std::vector<Lease> leases() const;
    std::vector<Renewal> renewals() const;
    std::optional<Lease> lease(const std::string& sessionId) const;
    int configurationRequests() const;

private:
    test::FakeAnswer issue(const test::RecordedRequest& request);
    test::FakeAnswer revoke(const test::RecordedRequest& request);
    test::FakeAnswer convergence(const std::string& revocationId);
    test::FakeAnswer cancel(const std::string& attemptId);
    test::FakeAnswer renew(const test::RecordedRequest& request);
    test::FakeAnswer deleteAccount(const test::RecordedRequest& request);
    std::string nowText(double offsetSeconds = 0) const;
    // Takes the lease's client out of its far side; the caller holds the lock.
    void revokeLocked(Lease& lease);
    // The region a lease was issued for (its exit); the caller holds the lock.
    const Region* regionOfLocked(const Lease& lease) const;

    test::FakeService& service_;
    CoreRelease release_;
    mutable std::mutex mutex_;
    std::map<std::string, Region> regions_;
    std::optional<Region> dedicatedRegion_;
    DedicatedAuthorizer authorizeDedicated_;
    std::vector<Lease> leases_;
    std::vector<Renewal> renewals_;
    int configurationRequests_ = 0;
};

} // namespace korvel::world
