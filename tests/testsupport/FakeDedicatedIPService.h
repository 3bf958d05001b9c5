#pragma once

#include "platform/json/Json.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::test {

// The dedicated-IP side of the service on a FakeService: the status document of each account, grants and their
// redemption (claim, authorisation, rotation), revocation with its runtime receipt, the receipt status and device
// recovery. An account holds the entitlement once entitle() was called for it, as a purchase would grant it; the
// device session of the status, grant and recovery calls is checked with the account routes.
//
// As the service would, it knows a binding by the digests of its secrets: a redemption must present the credential
// whose commitment the grant was issued for, and an authorisation or rotation must come from the credential bound to
// the account. A claim binds a fresh credential to the account's address (claiming again replaces the binding).
// A claimed address is first prepared: the status shows a delivery in progress for a number of status requests,
// then the address is delivered and the assignment becomes active. Its status route stands in front of the
// account routes' one (made after them). Handlers run on the server's threads; thread-safe.
class FakeDedicatedIPService {
public:
    // A region that has dedicated addresses, and the address an account there gets.
    struct Place {
        std::string city;
        std::string countryCode;
        std::string ipv4;
    };
    struct Options {
        // By region code ("tokyo").
        std::map<std::string, Place> places;
        // Status requests that still show the delivery in progress after a claim.
        int preparingStatusAnswers = 1;
        double authorizationSeconds = 3600;
    };

    FakeDedicatedIPService(FakeService& service, const FakeAccountService& accounts, Options options);

    // The account may claim a dedicated address from now on.
    void entitle(const std::string& accountId);

    // The region of the account's delivered address when the pair is the one bound to it and its authorisation
    // has not ended; none otherwise. What a tunnel request for the dedicated exit is checked against.
    std::optional<std::string> authorizedRegion(const std::string& accountId, const std::string& credential,
                                                const std::string& licenseSecret) const;

    // Ends the tunnel sessions of a credential that was replaced or revoked, by its commitment; answers how many
    // ended. Unset: none did.
    std::function<int(const std::string& credentialCommitment)> endSessions;

    // Redemptions that bound a credential by claiming, and the account's address when delivered.
    int claimCount() const;
    std::optional<std::string> deliveredAddress(const std::string& accountId) const;

private:
    struct Grant {
        std::string accountId;
        std::string purpose;
        std::string region;
        std::string credentialCommitment;
        std::string licenseSecret;
        std::string authorizationExpiresAt;
        double authorizationEndsAt = 0;
        std::optional<JsonValue> answer; // the redemption's answer, once redeemed
    };
    struct Assignment {
        std::string region;
        std::string credentialCommitment;
        std::string licenseCommitment;
        std::int64_t credentialGeneration = 0;
        std::string authorizationExpiresAt;
        double authorizationEndsAt = 0;
        int preparingAnswersLeft = 0;
        std::string paidUntil;
    };

    FakeAnswer status(const RecordedRequest& request);
    FakeAnswer issue(const RecordedRequest& request);
    FakeAnswer redeem(const RecordedRequest& request);
    FakeAnswer revoke(const RecordedRequest& request);
    FakeAnswer revocationStatus(const RecordedRequest& request);
    FakeAnswer recover(const RecordedRequest& request);
    // The account's status document, one request further in its preparation; the caller holds the lock.
    JsonValue statusLocked(const std::string& accountId);
    JsonValue credentialStatusLocked(const Assignment& assignment, const std::string& authorizationExpiresAt,
                                     std::int64_t generation) const;
    // The receipt of a runtime revocation that ended the sessions of the replaced credential (if any).
    JsonValue receiptLocked(const std::string& operationId, const std::string& replacedCommitment);
    // The account whose live session sent the body, or none.
    std::optional<std::string> sessionAccount(const JsonValue& body) const;

    FakeService& service_;
    const FakeAccountService& accounts_;
    Options options_;
    mutable std::mutex mutex_;
    std::set<std::string> entitled_;
    std::map<std::string, Assignment> assignments_; // by account
    std::map<std::string, Grant> grants_;
    std::map<std::string, JsonValue> receipts_; // by operation id
    int claims_ = 0;
};

} // namespace korvel::test
