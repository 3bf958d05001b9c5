#pragma once

#include "platform/types/UUID.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

enum class CommercialOperationKind {
    accountBootstrap,
    accountDeletion,
    accountMaintenance,
    accountReconciliation,
    accountRestore,
    dedicatedIP,
};

// The account an operation acts for.
struct CommercialAccountBinding {
    std::string accountId;
    std::string appStoreAccountToken; // lower-case canonical UUID text

    // nullopt for an absent or empty account id, or a token that is not UUID text (either case accepted).
    static std::optional<CommercialAccountBinding> make(const std::optional<std::string>& accountId,
                                                        const std::optional<std::string>& appStoreAccountToken);
    bool operator==(const CommercialAccountBinding&) const = default;
};

struct CommercialOperationLease {
    UUID id;
    std::uint64_t generation = 0;
    CommercialOperationKind kind = CommercialOperationKind::accountBootstrap;
    std::optional<CommercialAccountBinding> binding;

    bool operator==(const CommercialOperationLease&) const = default;
};

// Lets one account operation run at a time: an operation acts only while its lease is the active one.
// Used on the main thread; its operations never suspend, so they cannot interleave.
class CommercialOperationCoordinator {
public:
    CommercialOperationCoordinator() = default;
    static CommercialOperationCoordinator& shared();

    std::optional<CommercialOperationLease> tryBegin(CommercialOperationKind kind,
                                                     std::optional<CommercialAccountBinding> binding);
    bool isCurrent(const CommercialOperationLease& lease) const;
    bool isCurrent(const CommercialOperationLease& lease, const std::optional<CommercialAccountBinding>& binding) const;
    std::optional<CommercialOperationLease> updateBinding(const CommercialOperationLease& lease,
                                                          CommercialAccountBinding binding);
    void finish(const CommercialOperationLease& lease);

    const std::optional<CommercialOperationLease>& activeLease() const { return activeLease_; }
    std::uint64_t nextGeneration() const { return nextGeneration_; }

private:
    std::optional<CommercialOperationLease> activeLease_;
    std::uint64_t nextGeneration_ = 1;
};

// What a refresh that takes no lease compares before and after its request.
struct AccountStateRefreshBinding {
    std::uint64_t credentialGeneration = 0;
    std::optional<std::string> accountId;
    std::optional<std::string> appStoreAccountToken;
    std::optional<std::string> accountAccessToken;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;

    bool operator==(const AccountStateRefreshBinding&) const = default;
};

} // namespace korvel
