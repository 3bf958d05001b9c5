#include "shared/tunnel/DirectSystemKeychain.h"

#include "platform/bundle/Bundle.h"

namespace korvel {

using namespace platform;

std::string KeychainStatusError::errorDescription() const
{
    return std::string("The operation couldn't be completed. (") + domain + " error " + std::to_string(code_) + ".)";
}

bool runsInTunnelHost()
{
    return Bundle::main().role() == Bundle::Role::systemExtension;
}

DirectSystemKeychainQuery directSystemKeychainQuery(const std::string& service,
                                                    const std::optional<std::string>& account)
{
    // Always the system store, never the process's data-protection store: these items must stay out of a
    // user's keychain whichever deliverable calls.
    DirectSystemKeychainQuery base;
    KeychainStatus status = KeychainStores::copySystem(base.keychain);
    if (status != keychainSuccess)
        throw KeychainStatusError(status);
    if (!base.keychain)
        throw KeychainStatusError(keychainSuccess);
    base.query.service = service + directSystemServiceSuffix;
    base.query.account = account;
    return base;
}

std::optional<Bytes> readDirectSystemKeychainItem(const std::string& service, const std::string& account)
{
    const auto base = directSystemKeychainQuery(service, account);
    Bytes out;
    KeychainStatus status = base.keychain->copyData(base.query, out);
    if (status == keychainItemNotFound)
        return std::nullopt;
    if (status != keychainSuccess)
        throw KeychainStatusError(status);
    return out;
}

void writeDirectSystemKeychainItem(const Bytes& data, const std::string& service, const std::string& account)
{
    const auto base = directSystemKeychainQuery(service, account);
    KeychainUpdate update;
    update.data = data;
    KeychainStatus status = base.keychain->update(base.query, update);
    if (status == keychainItemNotFound) {
        // A plain item: no access group, synchronisation or label.
        KeychainItemAttributes attributes;
        attributes.service = base.query.service;
        attributes.account = account;
        status = base.keychain->add(attributes, data);
    }
    if (status != keychainSuccess)
        throw KeychainStatusError(status);
    auto readBack = readDirectSystemKeychainItem(service, account);
    if (!readBack || *readBack != data)
        throw KeychainStatusError(keychainDecode);
}

std::vector<std::string> directSystemKeychainAccounts(const std::string& service)
{
    const auto base = directSystemKeychainQuery(service, std::nullopt);
    std::vector<KeychainItem> items;
    KeychainStatus status = base.keychain->copyAll(base.query, false, items);
    if (status == keychainItemNotFound)
        return {};
    if (status != keychainSuccess)
        throw KeychainStatusError(status);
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
    KeychainStatus status = base.keychain->remove(base.query);
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw KeychainStatusError(status);
}

} // namespace korvel
