#include "shared/tunnel/DirectSystemKeychain.h"

#include "platform/bundle/Bundle.h"

namespace korvel {

using namespace platform;

std::string OSStatusError::errorDescription() const
{
    return std::string("The operation couldn't be completed. (") + domain + " error " + std::to_string(code_) + ".)";
}

bool runsInSystemExtension()
{
    return Bundle::main().bundleURL().extension().string() == ".systemextension";
}

KeychainQuery directSystemKeychainQuery(const std::string& service, const std::optional<std::string>& account)
{
    KeychainQuery query;
    query.service = service + directSystemServiceSuffix;
    query.account = account;
    return query;
}

std::optional<Bytes> readDirectSystemKeychainItem(const std::string& service, const std::string& account)
{
    Bytes out;
    OSStatus status = KeychainStores::dataProtection().copyData(directSystemKeychainQuery(service, account), out);
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) throw OSStatusError(status);
    return out;
}

void writeDirectSystemKeychainItem(const Bytes& data, const std::string& service, const std::string& account)
{
    Keychain& keychain = KeychainStores::dataProtection();
    KeychainQuery query = directSystemKeychainQuery(service, account);
    KeychainUpdate update;
    update.data = data;
    OSStatus status = keychain.update(query, update);
    if (status == errSecItemNotFound) {
        KeychainItemAttributes attributes;
        attributes.service = query.service;
        attributes.account = account;
        status = keychain.add(attributes, data);
    }
    if (status != errSecSuccess) throw OSStatusError(status);
    auto readBack = readDirectSystemKeychainItem(service, account);
    if (!readBack || *readBack != data) throw OSStatusError(errSecDecode);
}

std::vector<std::string> directSystemKeychainAccounts(const std::string& service)
{
    std::vector<KeychainItem> items;
    OSStatus status =
        KeychainStores::dataProtection().copyAll(directSystemKeychainQuery(service, std::nullopt), false, items);
    if (status == errSecItemNotFound) return {};
    if (status != errSecSuccess) throw OSStatusError(status);
    std::vector<std::string> accounts;
    accounts.reserve(items.size());
    for (const auto& item : items) {
        if (!item.attributes.account.empty()) accounts.push_back(item.attributes.account);
    }
    return accounts;
}

void deleteDirectSystemKeychainItems(const std::string& service, const std::optional<std::string>& account)
{
    OSStatus status = KeychainStores::dataProtection().remove(directSystemKeychainQuery(service, account));
    if (status != errSecSuccess && status != errSecItemNotFound) throw OSStatusError(status);
}

} // namespace korvel
