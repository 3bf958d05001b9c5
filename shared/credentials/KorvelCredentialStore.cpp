/*
 * Stores strings by key under one keychain service and picks the backend on each call: the direct
 * system keychain functions in the tunnel host, the data-protection keychain with the shared
 * access group elsewhere. readString, writeString, deleteItem and keys do the work and throw on
 * failure. string, set and remove wrap them and fold a failure into nullopt or false, and the
 * Async forms run the same blocking calls on a separate thread. The legacy methods work on another
 * keychain, searching it both with and without the access group.
 */
#include "shared/credentials/KorvelCredentialStore.h"

#include "platform/text/Text.h"

#include "shared/credentials/DetachedCall.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include <algorithm>

namespace korvel {

using namespace platform;
using E = KorvelCredentialStoreError;

// The operation name goes into the error text, so "add" with status -5 reads "Keychain add failed
// with status -5."
KorvelCredentialStoreError KorvelCredentialStoreError::keychainStatus(std::string operation, KeychainStatus status)
{
    KorvelCredentialStoreError e(Case::keychainStatus);
    e.operation_ = std::move(operation);
    e.status_ = status;
    return e;
}

std::string KorvelCredentialStoreError::errorDescription() const
{
    switch (case_) {
    case Case::keychainStatus:
        return "Keychain " + operation_ + " failed with status " + std::to_string(status_) + ".";
    case Case::keychainVerificationFailed:
        return "Keychain verification failed.";
    case Case::legacyOperationBusy:
        return "A legacy keychain operation is still running.";
    case Case::legacyOperationCancelled:
        return "The legacy keychain operation was cancelled.";
    case Case::legacyOperationTimedOut:
        return "The legacy keychain operation timed out.";
    case Case::invalidAttributes:
        return "The keychain returned unexpected attributes.";
    case Case::invalidUTF8:
        return "The keychain item is not valid UTF-8.";
    }
    return {};
}

KorvelCredentialStore::KorvelCredentialStore(std::string service, KeychainAccessibility accessibility)
    : service_(std::move(service)), accessibility_(accessibility)
{
}

KorvelCredentialStore& KorvelCredentialStore::keychain()
{
    // Built once on first use and kept until the program exits, which suits the Async methods:
    // their threads hold a bare pointer to the store.
    static KorvelCredentialStore store(defaultService, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    return store;
}

KeychainQuery KorvelCredentialStore::baseQuery() const
{
    // The account stays unset so that the query covers the whole service, as keys needs; query
    // adds the account to narrow it to one item.
    KeychainQuery q;
    q.service = service_;
    q.accessGroup = sharedKeychainAccessGroup;
    return q;
}

KeychainQuery KorvelCredentialStore::query(const std::string& key) const
{
    KeychainQuery q = baseQuery();
    q.account = key;
    return q;
}

KeychainQuery KorvelCredentialStore::legacyFileQuery(bool includingAccessGroup) const
{
    KeychainQuery q;
    q.service = service_;
    if (includingAccessGroup)
        q.accessGroup = sharedKeychainAccessGroup;
    return q;
}

std::optional<std::string> KorvelCredentialStore::readString(const std::string& key) const
{
    // In the tunnel host, bytes that are not valid UTF-8 read as a missing item, whereas the
    // data-protection path below throws invalidUTF8 for them.
    if (runsInTunnelHost()) {
        auto bytes = readDirectSystemKeychainItem(service_, key);
        if (!bytes)
            return std::nullopt;
        std::string value = stringFromBytes(*bytes);
        if (!text::isValidUtf8(value))
            return std::nullopt;
        return value;
    }
    Bytes out;
    KeychainStatus status = KeychainStores::dataProtection().copyData(query(key), out);
    // Not found is an ordinary answer and becomes nullopt. Other failures throw, so a caller can
    // tell an absent key from a keychain that could not be read.
    if (status == keychainItemNotFound)
        return std::nullopt;
    if (status != keychainSuccess)
        throw E::keychainStatus("read", status);
    std::string value = stringFromBytes(out);
    if (!text::isValidUtf8(value))
        throw E(E::Case::invalidUTF8);
    return value;
}

void KorvelCredentialStore::writeString(const std::optional<std::string>& value, const std::string& key) const
{
    // Writing no value means deleting the key, so set with nullopt succeeds even if nothing was
    // stored.
    if (!value) {
        deleteItem(key);
        return;
    }
    // Checked before either backend is touched, so a rejected value leaves the stored one as it
    // was and nothing is written that readString would refuse.
    if (!text::isValidUtf8(*value))
        throw E(E::Case::invalidUTF8);
    Bytes data = bytesFromString(*value);
    if (runsInTunnelHost()) {
        writeDirectSystemKeychainItem(data, service_, key);
        return;
    }
    Keychain& keychain = KeychainStores::dataProtection();
    KeychainUpdate update;
    update.data = data;
    update.accessibility = accessibility_;
    // The update settles the case of an existing item in one call. Only not-found leads on to the
    // add; another status throws, because adding would not cure it.
    KeychainStatus status = keychain.update(query(key), update);
    if (status == keychainSuccess)
        return;
    if (status != keychainItemNotFound)
        throw E::keychainStatus("update", status);
    KeychainItemAttributes attributes;
    attributes.service = service_;
    attributes.account = key;
    attributes.accessGroup = sharedKeychainAccessGroup;
    // The update sets this same accessibility, so an item ends up with it whether it was created
    // here or overwritten.
    attributes.accessibility = accessibility_;
    attributes.synchronizable = false;
    status = keychain.add(attributes, data);
    if (status != keychainSuccess)
        throw E::keychainStatus("add", status);
}

void KorvelCredentialStore::deleteItem(const std::string& key) const
{
    if (runsInTunnelHost()) {
        deleteDirectSystemKeychainItems(service_, key);
        return;
    }
    KeychainStatus status = KeychainStores::dataProtection().remove(query(key));
    // A missing item counts as deleted, which makes the call repeatable and lets removeAll
    // tolerate a key that vanished after it was listed.
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw E::keychainStatus("delete", status);
}

bool KorvelCredentialStore::setAside(const std::string& key) const
{
    if (runsInTunnelHost())
        return false;
    const KeychainStatus status = KeychainStores::dataProtection().setAside(query(key));
    // Success also covers an item that did not exist, so true does not mean that something was set
    // aside; holdsSetAside answers that question.
    return status == keychainSuccess || status == keychainItemNotFound;
}

bool KorvelCredentialStore::holdsSetAside(const std::string& key) const
{
    // The host test comes first so that the tunnel host never queries the data-protection keychain
    // here.
    return !runsInTunnelHost() && KeychainStores::dataProtection().holdsSetAside(query(key));
}

std::vector<std::string> KorvelCredentialStore::keys(const std::string& prefix) const
{
    std::vector<std::string> result;
    if (runsInTunnelHost()) {
        for (auto& account : directSystemKeychainAccounts(service_)) {
            if (text::hasPrefix(account, prefix))
                result.push_back(std::move(account));
        }
        return result;
    }
    std::vector<KeychainItem> items;
    // Passing false leaves the item data out of the listing, since only account names are needed.
    KeychainStatus status = KeychainStores::dataProtection().copyAll(baseQuery(), false, items);
    if (status == keychainItemNotFound)
        return result;
    if (status != keychainSuccess)
        throw E::keychainStatus("list", status);
    for (const auto& item : items) {
        // A nameless item fails the whole listing instead of being skipped, so removeAll cannot
        // take a partial list as proof that nothing is left.
        if (item.attributes.account.empty())
            throw E(E::Case::invalidAttributes);
        if (text::hasPrefix(item.attributes.account, prefix))
            result.push_back(item.attributes.account);
    }
    return result;
}

void KorvelCredentialStore::removeAll(const std::string& keyPrefix) const
{
    // The keys are collected before the first deletion, so the list does not change under the
    // loop. If one deletion throws, the later keys remain stored, and a repeated call picks them
    // up.
    for (const auto& key : keys(keyPrefix))
        deleteItem(key);
    // deleteItem accepts not-found, so its return does not prove that the item is gone. Only a
    // second, empty listing does.
    if (!keys(keyPrefix).empty())
        throw E(E::Case::keychainVerificationFailed);
}

std::optional<std::string> KorvelCredentialStore::string(const std::string& key) const
{
    try {
        return readString(key);
    } catch (...) {
        // A failed read looks the same as an absent key here; callers that must tell them apart
        // need readString.
        return std::nullopt;
    }
}

bool KorvelCredentialStore::set(const std::optional<std::string>& value, const std::string& key) const
{
    try {
        writeString(value, key);
        return true;
    } catch (...) {
        return false;
    }
}

bool KorvelCredentialStore::remove(const std::string& key) const
{
    try {
        deleteItem(key);
        return true;
    } catch (...) {
        return false;
    }
}

// Tasks are created in statements of their own before being awaited: temporaries inside a co_await
// expression are not reliably destroyed once by the compiler in use.
Task<std::optional<std::string>> KorvelCredentialStore::readStringAsync(std::string key) const
{
    // The key is copied into the body but the store is captured as a pointer. The thread is
    // detached and runs on by itself, so the store must outlive the call.
    std::function<std::optional<std::string>()> body = [this, key] { return readString(key); };
    auto task = runDetached<std::optional<std::string>>(std::move(body));
    co_return co_await task;
}

Task<bool> KorvelCredentialStore::holdsSetAsideAsync(std::string key) const
{
    std::function<bool()> body = [this, key] { return holdsSetAside(key); };
    auto task = runDetached<bool>(std::move(body));
    co_return co_await task;
}

Task<void> KorvelCredentialStore::writeStringAsync(std::optional<std::string> value, std::string key) const
{
    // runDetached delivers the body's result, so a void operation returns a dummy true. A failure
    // still travels as the exception that the co_await below rethrows.
    std::function<bool()> body = [this, value, key] {
        writeString(value, key);
        return true;
    };
    auto task = runDetached<bool>(std::move(body));
    co_await task;
}

Task<void> KorvelCredentialStore::deleteItemAsync(std::string key) const
{
    std::function<bool()> body = [this, key] {
        deleteItem(key);
        return true;
    };
    auto task = runDetached<bool>(std::move(body));
    co_await task;
}

Task<std::optional<std::string>> KorvelCredentialStore::stringAsync(std::string key) const
{
    try {
        auto task = readStringAsync(key);
        // The await has to stay inside the try, because the exception of the detached read
        // surfaces here and not where the task is created.
        co_return co_await task;
    } catch (...) {
        co_return std::nullopt;
    }
}

Task<bool> KorvelCredentialStore::setAsync(std::optional<std::string> value, std::string key) const
{
    try {
        auto task = writeStringAsync(value, key);
        co_await task;
        co_return true;
    } catch (...) {
        co_return false;
    }
}

Task<bool> KorvelCredentialStore::removeAsync(std::string key) const
{
    try {
        auto task = deleteItemAsync(key);
        co_await task;
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// Works in two passes: one listing of the service without data, then a data query for each listed
// item whose account was asked for. Keys without an item are absent from the map, so an empty map
// means that none was found.
std::map<std::string, std::string> KorvelCredentialStore::readLegacyFileItems(const std::set<std::string>& keys,
                                                                              bool includingAccessGroup) const
{
    Keychain& legacy = KeychainStores::legacy();
    std::map<std::string, std::string> result;
    std::vector<KeychainItem> items;
    KeychainStatus status = legacy.copyAll(legacyFileQuery(includingAccessGroup), false, items);
    if (status == keychainItemNotFound)
        return result;
    if (status != keychainSuccess)
        throw E::keychainStatus("legacy-file-read", status);
    for (const auto& item : items) {
        const std::string& account = item.attributes.account;
        if (account.empty())
            throw E(E::Case::invalidAttributes);
        if (!keys.contains(account))
            continue;
        // The item's own identity (service, account, access group) stands in for its reference; only requested
        // items have their data read.
        KeychainQuery valueQuery = legacyFileQuery(includingAccessGroup);
        valueQuery.account = account;
        // The group reported by the item replaces the one from the base query, so when two groups
        // hold the same account, each copy is looked up by its own group.
        valueQuery.accessGroup = item.attributes.accessGroup;
        std::vector<KeychainItem> matches;
        status = legacy.copyAll(valueQuery, true, matches);
        // The item disappeared between the listing and this query and is treated as if it had not
        // been listed.
        if (status == keychainItemNotFound)
            continue;
        if (status != keychainSuccess)
            throw E::keychainStatus("legacy-file-read", status);
        // The query can return several items. Comparing the group again keeps another group's
        // value from being taken for this item's.
        auto same = std::find_if(matches.begin(), matches.end(), [&](const KeychainItem& match) {
            return match.attributes.accessGroup == item.attributes.accessGroup;
        });
        if (same == matches.end())
            continue;
        if (!same->data)
            throw E(E::Case::invalidAttributes);
        std::string value = stringFromBytes(*same->data);
        if (!text::isValidUtf8(value))
            throw E(E::Case::invalidUTF8);
        // One account can turn up more than once. Equal values collapse into one entry, but "a" in
        // one item and "b" in the next leave no ground for choosing, so the read throws.
        auto [it, inserted] = result.emplace(account, value);
        if (!inserted && it->second != value)
            throw E(E::Case::keychainVerificationFailed);
    }
    return result;
}

std::vector<std::map<std::string, std::string>>
KorvelCredentialStore::readLegacyFileItems(const std::vector<std::string>& keys) const
{
    // Repeated keys collapse in the set. Callers can rely on the order of the result: index 0
    // holds the search with the access group, index 1 the one without.
    std::set<std::string> keySet(keys.begin(), keys.end());
    auto withGroup = readLegacyFileItems(keySet, true);
    auto withoutGroup = readLegacyFileItems(keySet, false);
    return {std::move(withGroup), std::move(withoutGroup)};
}

bool KorvelCredentialStore::deleteLegacyFileItems(const std::vector<std::string>& keys) const
{
    Keychain& legacy = KeychainStores::legacy();
    // Both query forms are used because deletion has to reach whatever either form of the read can
    // find. The second pass often meets items already gone, which is why not-found is accepted.
    for (bool includingAccessGroup : {true, false}) {
        for (const auto& key : keys) {
            KeychainQuery q = legacyFileQuery(includingAccessGroup);
            q.account = key;
            KeychainStatus status = legacy.remove(q);
            if (status != keychainSuccess && status != keychainItemNotFound) {
                throw E::keychainStatus("legacy-file-delete", status);
            }
        }
    }
    // Reads both searches back before reporting success. A leftover throws, so the method returns
    // true or throws and never returns false.
    for (const auto& map : readLegacyFileItems(keys)) {
        if (!map.empty())
            throw E(E::Case::keychainVerificationFailed);
    }
    return true;
}

// Converts exceptions into a failure result for callers that do not catch. An exception of another
// type is reported as invalidAttributes, so that case alone does not prove that the keychain
// returned odd attributes.
template <class T, class F> static CredentialStoreResult<T> capture(F&& body)
{
    try {
        return CredentialStoreResult<T>::success(body());
    } catch (const KorvelCredentialStoreError& e) {
        return CredentialStoreResult<T>::failure(e);
    } catch (...) {
        return CredentialStoreResult<T>::failure(E(E::Case::invalidAttributes));
    }
}

CredentialStoreResult<std::vector<std::map<std::string, std::string>>>
KorvelCredentialStore::readLegacyFileItemsResult(const std::vector<std::string>& keys) const
{
    return capture<std::vector<std::map<std::string, std::string>>>([&] { return readLegacyFileItems(keys); });
}

CredentialStoreResult<bool>
KorvelCredentialStore::deleteLegacyFileItemsResult(const std::vector<std::string>& keys) const
{
    return capture<bool>([&] { return deleteLegacyFileItems(keys); });
}

} // namespace korvel
