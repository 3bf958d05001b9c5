#pragma once

#include "platform/types/Bytes.h"

#include <string>
#include <string_view>

namespace korvel {

// Domain labels of the dedicated-IP digests.
namespace dedicatedIPDigestLabel {
inline constexpr std::string_view keychainAccount = "korvelvpn:dedicated-ip:keychain-account:v1";
inline constexpr std::string_view keychainScope = "korvelvpn:dedicated-ip:keychain-scope:v1";
inline constexpr std::string_view credentialCommitment = "korvelvpn:dedicated-ip:credential-commitment:v1";
inline constexpr std::string_view licenseCommitment = "korvelvpn:dedicated-ip:redeemer-license-commitment:v1";
inline constexpr std::string_view runtimeRevocationOperation = "korvelvpn:dedicated-ip:runtime-revocation-operation:v1";
} // namespace dedicatedIPDigestLabel

// Domain-separated SHA-256: 4-byte big-endian label length, label, 4-byte big-endian data length, data;
// 64 lowercase hexadecimal characters. Inputs of 4 GiB or more are a programming error (std::length_error).
std::string sha256HexDigest(std::string_view label, const Bytes& data);
std::string sha256HexDigest(std::string_view label, std::string_view data);

// One account at one service environment; names the keychain item of its credential bundle.
struct DedicatedIPCredentialScope {
    std::string digest;
    std::string accountDigest;

    // Throws DedicatedIPCredentialStoreError(invalidScope): account ID under 8 characters, an environment
    // that is empty, not already lower case, not a bare origin, or plain http off loopback.
    DedicatedIPCredentialScope(const std::string& accountId, const std::string& environment);

    static constexpr std::string_view itemNamePrefix = "korvelvpn.dedicatedIPCredentialBundle.v1.";
    // The account attribute of this scope's keychain item.
    std::string itemName() const;
    // Throws invalidScope for an account ID under 8 characters.
    static std::string accountDigestOf(const std::string& accountId);

    bool operator==(const DedicatedIPCredentialScope&) const = default;
};

} // namespace korvel
