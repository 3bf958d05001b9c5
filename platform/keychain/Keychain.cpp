/*
 * Converts accessibility levels to and from text, decides whether an item falls under a query, and
 * hands out the process's stores. The stores sit in one state object behind a mutex: a slot is
 * filled on first request and stays filled until a setter, configureSystemDirectory or reset
 * empties it. Replaced stores are kept, because dataProtection() and legacy() return plain
 * references. In the tunnel host the data protection slot shares the system store, so
 * configureSystemDirectory has to run before the first dataProtection() call, whose choice is
 * cached.
 */
#include "platform/keychain/Keychain.h"

#include "platform/bundle/Bundle.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/process/ProcessInfo.h"

#include <mutex>

namespace korvel::platform {

std::string rawValue(KeychainAccessibility accessibility)
{
    switch (accessibility) {
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly:
        return "afterFirstUnlockThisDeviceOnly";
    case KeychainAccessibility::afterFirstUnlock:
        return "afterFirstUnlock";
    case KeychainAccessibility::whenUnlockedThisDeviceOnly:
        return "whenUnlockedThisDeviceOnly";
    case KeychainAccessibility::whenUnlocked:
        return "whenUnlocked";
    }
    // Reached only by a value outside the enum; it gets the same level that KeychainItemAttributes
    // starts with.
    return "afterFirstUnlockThisDeviceOnly";
}

std::optional<KeychainAccessibility> keychainAccessibilityFromRawValue(const std::string& text)
{
    // Compares against rawValue, so both directions share one spelling. A new level must also join
    // this list, or its text gives nullopt.
    for (auto level : {KeychainAccessibility::afterFirstUnlockThisDeviceOnly, KeychainAccessibility::afterFirstUnlock,
                       KeychainAccessibility::whenUnlockedThisDeviceOnly, KeychainAccessibility::whenUnlocked})
        if (rawValue(level) == text)
            return level;
    return std::nullopt;
}

bool KeychainQuery::matches(const KeychainItemAttributes& attributes) const
{
    // The service has no wildcard: an empty one matches only items whose service is empty too.
    if (attributes.service != service)
        return false;
    if (account && attributes.account != *account)
        return false;
    // Compares two optionals, so an item without a group never matches a query that names one, not
    // even a query for the empty string.
    if (accessGroup && attributes.accessGroup != accessGroup)
        return false;
    return true;
}

namespace {

// Stands in for a store that cannot be opened: every call answers the same status.
class UnavailableKeychain final : public Keychain {
public:
    explicit UnavailableKeychain(KeychainStatus status) : status_(status) {}
    KeychainStatus add(const KeychainItemAttributes&, const Bytes&) override { return status_; }
    KeychainStatus copyData(const KeychainQuery&, Bytes&) override { return status_; }
    KeychainStatus copyAll(const KeychainQuery&, bool, std::vector<KeychainItem>&) override { return status_; }
    KeychainStatus update(const KeychainQuery&, const KeychainUpdate&) override { return status_; }
    KeychainStatus remove(const KeychainQuery&) override { return status_; }

private:
    KeychainStatus status_;
};

// The mutex guards every field. retire() and systemLocked() do not lock it themselves, so they may
// only be called while it is held.
struct StoresState {
    std::mutex mutex;
    std::shared_ptr<Keychain> dataProtection;
    std::shared_ptr<Keychain> legacy;
    std::shared_ptr<Keychain> system;
    std::optional<KeychainStatus> systemUnavailable;
    std::filesystem::path systemDirectory;
    // Callers hold plain references, so a replaced store lives on until the process ends.
    std::vector<std::shared_ptr<Keychain>> retired;

    void retire(std::shared_ptr<Keychain>& slot)
    {
        if (slot)
            retired.push_back(std::move(slot));
        slot.reset();
    }

    // The system store, opened on first use; null when no directory was configured.
    std::shared_ptr<Keychain> systemLocked()
    {
        // A store installed with setSystem wins over the configured directory, because the
        // directory is looked at only while the slot is empty.
        if (!system && !systemDirectory.empty())
            system = std::make_shared<FileKeychain>(systemDirectory);
        return system;
    }
};

StoresState& state()
{
    static StoresState* s = new StoresState; // never destroyed: stores may be used during exit
    return *s;
}

} // namespace

std::filesystem::path KeychainStores::userStoreDirectory()
{
    auto base = ProcessInfo::dataHomeDirectory();
    // Without this check the result would be a relative path, resolved against whatever the
    // working directory happens to be.
    if (base.empty())
        return {};
    return base / "korvelvpn" / "keychain";
}

std::filesystem::path KeychainStores::legacyStoreDirectory()
{
    auto base = ProcessInfo::dataHomeDirectory();
    if (base.empty())
        return {};
    return base / "korvelvpn" / "legacy-keychain";
}

Keychain& KeychainStores::dataProtection()
{
    auto& s = state();
    // Read before the lock is taken, so no Bundle code runs while the store mutex is held.
    bool inTunnelHost = Bundle::main().role() == Bundle::Role::systemExtension;
    std::lock_guard<std::mutex> guard(s.mutex);
    // The choice is made once per filled slot. A later setSystemUnavailable or
    // configureSystemDirectory does not alter it; setDataProtection and reset do.
    if (!s.dataProtection) {
        if (!inTunnelHost)
            s.dataProtection = std::make_shared<FileKeychain>(userStoreDirectory());
        else if (s.systemUnavailable)
            s.dataProtection = std::make_shared<UnavailableKeychain>(*s.systemUnavailable);
        else if (auto system = s.systemLocked())
            s.dataProtection = system;
        // The tunnel host's items never fall back to a user's store.
        else
            s.dataProtection = std::make_shared<UnavailableKeychain>(keychainNoDefaultKeychain);
    }
    return *s.dataProtection;
}

Keychain& KeychainStores::legacy()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.legacy)
        s.legacy = std::make_shared<FileKeychain>(legacyStoreDirectory());
    return *s.legacy;
}

// A null keychain leaves the slot empty, so the next dataProtection() call opens the default
// again.
void KeychainStores::setDataProtection(std::shared_ptr<Keychain> keychain)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.retire(s.dataProtection);
    s.dataProtection = std::move(keychain);
}

void KeychainStores::setLegacy(std::shared_ptr<Keychain> keychain)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.retire(s.legacy);
    s.legacy = std::move(keychain);
}

// A forced status comes first, even when a store is open. On failure, out keeps its old value.
KeychainStatus KeychainStores::copySystem(std::shared_ptr<Keychain>& out)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.systemUnavailable)
        return *s.systemUnavailable;
    auto system = s.systemLocked();
    if (!system)
        return keychainNoDefaultKeychain;
    // Only a FileKeychain can report a failed opening; other stores are handed out as they are.
    // keychainSuccess is 0, so a nonzero status means failure, and the failed store stays in its
    // slot for later calls.
    if (auto* file = dynamic_cast<FileKeychain*>(system.get()))
        if (KeychainStatus status = file->openStatus())
            return status;
    out = std::move(system);
    return keychainSuccess;
}

void KeychainStores::setSystem(std::shared_ptr<Keychain> keychain)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.retire(s.system);
    s.system = std::move(keychain);
    // Without this, copySystem would go on answering the forced status and never reach the new
    // store.
    s.systemUnavailable.reset();
}

void KeychainStores::setSystemUnavailable(KeychainStatus status)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Hides the system store without closing it; the slot keeps its content.
    s.systemUnavailable = status;
}

void KeychainStores::configureSystemDirectory(const std::filesystem::path& directory)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.systemDirectory = directory;
    // Emptying the slot makes the next systemLocked() open the new directory. This also drops a
    // store given to setSystem.
    s.retire(s.system);
}

// The retired list is left alone, so references handed out earlier remain valid after a reset.
void KeychainStores::reset()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.retire(s.dataProtection);
    s.retire(s.legacy);
    s.retire(s.system);
    s.systemUnavailable.reset();
    s.systemDirectory.clear();
}

} // namespace korvel::platform
