#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/keychain/Keychain.h"
#include "platform/types/Bytes.h"
#include "shared/models/SharedIdentifiers.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The system store that code shared by both deliverables uses when it runs inside the tunnel host. Its items
// carry the caller's service with ".direct-system" appended and no access group; nothing else reaches them.
namespace korvel {

// A failed keychain call reported in the operating system's status domain.
class KeychainStatusError : public KorvelError {
public:
    explicit KeychainStatusError(platform::KeychainStatus code) : code_(code) {}
    static constexpr const char* domain = "NSKeychainStatusErrorDomain";
    platform::KeychainStatus code() const { return code_; }
    std::string errorDescription() const override;
    bool operator==(const KeychainStatusError& other) const { return code_ == other.code_; }

private:
    platform::KeychainStatus code_;
};

// True when the main bundle's path extension is exactly "systemextension". Checked anew on every call.
bool runsInTunnelHost();

inline constexpr const char* directSystemServiceSuffix = ".direct-system";
// The application's keychain access group, shared by both deliverables' application-side stores.
inline constexpr const char* sharedKeychainAccessGroup = SharedIdentifiers::keychainAccessGroup;

// The base query of the system store: the store itself (the one keychain every call of these functions
// searches and writes) and service + ".direct-system", with the account when given. Throws KeychainStatusError with
// the store's status (0 when it gave no store) when the system store cannot be obtained.
struct DirectSystemKeychainQuery {
    std::shared_ptr<platform::Keychain> keychain;
    platform::KeychainQuery query;
};
DirectSystemKeychainQuery directSystemKeychainQuery(const std::string& service,
                                                    const std::optional<std::string>& account);
// The item's bytes, or nullopt when there is none. Throws KeychainStatusError.
std::optional<Bytes> readDirectSystemKeychainItem(const std::string& service, const std::string& account);
// Updates the item, else adds it, then reads it back; a missing or different read-back throws
// KeychainStatusError(keychainDecode).
void writeDirectSystemKeychainItem(const Bytes& data, const std::string& service, const std::string& account);
// Account names of every item of the service, in the order the store returns them.
std::vector<std::string> directSystemKeychainAccounts(const std::string& service);
// Deletes one item (or every item of the service when account is nullopt). Missing items count as deleted.
void deleteDirectSystemKeychainItems(const std::string& service, const std::optional<std::string>& account);

} // namespace korvel
