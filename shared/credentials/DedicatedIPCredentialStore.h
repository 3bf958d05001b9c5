#pragma once

#include "shared/credentials/DedicatedIPCredentialBundle.h"
#include "shared/credentials/DedicatedIPCredentialScope.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvel {

// One credential bundle per scope in the keychain. Every write is a compare-and-swap on the bundle's
// generation followed by a read-back; every read refuses a bundle that breaks the bundle rules. Each
// operation runs whole on the main thread (the keychain calls are synchronous), so callers interleave only
// between operations and the generation check keeps their read-modify-write cycles apart.
class DedicatedIPCredentialStore {
public:
    static constexpr const char* service = "com.korvel.vpn.dedicated-ip.credentials.v1";

    using ReadValue = std::function<std::optional<std::string>(const std::string& key)>;
    using WriteValue = std::function<void(const std::string& value, const std::string& key)>;
    using RemoveValue = std::function<void(const std::string& key)>;
    using RemoveValues = std::function<void(const std::string& keyPrefix)>;

    // Over the keychain store's throwing calls.
    explicit DedicatedIPCredentialStore(const KorvelCredentialStore& credentialStore);
    // Over any item storage with the same semantics (tests use it to interrupt an operation).
    DedicatedIPCredentialStore(ReadValue readValue, WriteValue writeValue, RemoveValue removeValue,
                               RemoveValues removeValues);

    // The shared store of the process, over the dedicated-IP keychain service; made on first use.
    static DedicatedIPCredentialStore& keychain();
    // "korvelvpn.dedicatedIPCredentialBundle.v1." + account digest + "."; throws invalidScope.
    static std::string accountKeyPrefix(const std::string& accountId);

    std::optional<DedicatedIPCredentialBundle> load(const DedicatedIPCredentialScope& scope) const;
    DedicatedIPCredentialBundle createIfMissing(const DedicatedIPCredentialScope& scope) const;
    void replace(const DedicatedIPCredentialBundle& bundle, const DedicatedIPCredentialScope& scope,
                 std::uint64_t expectedGeneration) const;
    void remove(const DedicatedIPCredentialScope& scope, std::optional<std::uint64_t> expectedGeneration) const;
    void removeAllKnownScopes(const std::string& accountId) const;

    // The text a bundle is stored as: sorted keys, absent members left out, startedAt in milliseconds.
    static std::string encodeBundle(const DedicatedIPCredentialBundle& bundle);

private:
    void write(const DedicatedIPCredentialBundle& bundle, const DedicatedIPCredentialScope& scope,
               std::uint64_t expectedGeneration) const;

    ReadValue readValue_;
    WriteValue writeValue_;
    RemoveValue removeValue_;
    RemoveValues removeValues_;
};

} // namespace korvel
