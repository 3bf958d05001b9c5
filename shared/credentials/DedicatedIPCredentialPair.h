#pragma once

#include "shared/credentials/DedicatedIPCredentialOperationPurpose.h"

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// The device's dedicated-IP credential and licence secret, each the unpadded base64url text of 32 random
// bytes. Secrets: kept in the keychain and passed in memory only.
struct DedicatedIPCredentialPair {
    std::string credential;
    std::string licenseSecret;

    // 32 secure random bytes as unpadded base64url (43 characters). Throws
    // DedicatedIPCredentialStoreError(randomGeneration) when the random source fails.
    static std::string canonicalRandomSecret();
    // Exactly the form canonicalRandomSecret() writes: 43 characters decoding to 32 bytes and back.
    static bool isCanonicalRandomSecret(std::string_view text);
    // A new pair of two different secrets.
    static DedicatedIPCredentialPair generate();
    // Both canonical random secrets and different, else DedicatedIPCredentialStoreError(invalidBundle).
    static DedicatedIPCredentialPair checked(std::string credential, std::string licenseSecret);

    // The digests that stand for the secrets towards the service.
    std::string credentialCommitment() const;
    std::string licenseCommitment() const;
    // The version-8 UUID text the service gives the runtime revocation of this pair for a purpose.
    // Throws invalidBundle for authorize, which has none.
    std::string runtimeRevocationOperationId(DedicatedIPCredentialOperationPurpose purpose) const;

    // Where secret bytes come from: fills `out` with `count` bytes and answers 0 or a failure status.
    // Replaceable so tests can make the source fail; an empty function restores the secure source.
    using SecretSource = std::function<std::int32_t(std::size_t count, Bytes& out)>;
    static void setSecretSource(SecretSource source);

    static DedicatedIPCredentialPair decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialPair&) const = default;
};

} // namespace korvel
