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
    return Bundle::main().role() == Bundle::Role::systemExtension;
}

DirectSystemKeychainQuery directSystemKeychainQuery(const std::string& service,
                                                    const std::optional<std::string>& account)
{
    // Always the system store, never the process's data-protection store: these items must stay out of a
    // user's keychain whichever deliverable calls.
    DirectSystemKeychainQuery base;
    OSStatus status = KeychainStores::copySystem(base.keychain);
    if (status != errSecSuccess)
        throw OSStatusError(status);
    if (!base.keychain)
        throw OSStatusError(errSecSuccess);
    base.query.service = service + directSystemServiceSuffix;
    base.query.account = account;
    return base;
}

std::optional<Bytes> readDirectSystemKeychainItem(const std::string& service, const std::string& account)
{
    const auto base = directSystemKeychainQuery(service, account);
    Bytes out;
    OSStatus status = base.keychain->copyData(base.query, out);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw OSStatusError(status);
    return out;
}

void writeDirectSystemKeychainItem(const Bytes& data, const std::string& service, const std::string& account)
{
    const auto base = directSystemKeychainQuery(service, account);
    KeychainUpdate update;
    update.data = data;
    OSStatus status = base.keychain->update(base.query, update);
    if (status == errSecItemNotFound) {
        // A plain item: no access group, synchronisation or label.
        KeychainItemAttributes attributes;
        attributes.service = base.query.service;
        attributes.account = account;
        status = base.keychain->add(attributes, data);
    }
    if (status != errSecSuccess)
        throw OSStatusError(status);
    auto readBack = readDirectSystemKeychainItem(service, account);
    if (!readBack || *readBack != data)
        throw OSStatusError(errSecDecode);
}

std::vector<std::string> directSystemKeychainAccounts(const std::string& service)
{
    const auto base = directSystemKeychainQuery(service, std::nullopt);
    std::vector<KeychainItem> items;
    OSStatus status = base.keychain->copyAll(base.query, false, items);
    if (status == errSecItemNotFound)
        return {};
    if (status != errSecSuccess)
        throw OSStatusError(status);
    std::vector<std::string> accounts;
    accounts.reserve(items.size());
    for (const auto& item : items) {
        // An item without an account has nothing to list.
        if (!item.attributes.account.empty())
            accounts.push_back(item.attributes.account);
    }
    return accounts;
}

void deleteDirectSystemKeychainItems(const std::string& service, const std::optional<std::string>& account)
{
    const auto base = directSystemKeychainQuery(service, account);
    OSStatus status = base.keychain->remove(base.query);
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw OSStatusError(status);
}

} // namespace korvel
