#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "tests/testsupport/CrashingKeychain.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::credtest {

// A keychain that refuses chosen writes of the credential bundle's item (keychainIO, nothing reaches `inner`) and
// hands every other call on. Writes are its updates and adds, counted from 1.
class RefusingKeychain final : public platform::Keychain {
public:
    RefusingKeychain(std::shared_ptr<platform::MemoryKeychain> inner, std::vector<int> refused)
        : inner_(std::move(inner)), refused_(std::move(refused))
    {
    }
    platform::KeychainStatus add(const platform::KeychainItemAttributes& attributes, const Bytes& data) override
    {
        return admit(attributes.account) ? inner_->add(attributes, data) : platform::keychainIO;
    }
    platform::KeychainStatus copyData(const platform::KeychainQuery& query, Bytes& out) override
    {
        return inner_->copyData(query, out);
    }
    platform::KeychainStatus copyAll(const platform::KeychainQuery& query, bool withData,
                                     std::vector<platform::KeychainItem>& out) override
    {
        return inner_->copyAll(query, withData, out);
    }
    platform::KeychainStatus update(const platform::KeychainQuery& query,
                                    const platform::KeychainUpdate& changes) override
    {
        return admit(query.account) ? inner_->update(query, changes) : platform::keychainIO;
    }
    platform::KeychainStatus remove(const platform::KeychainQuery& query) override { return inner_->remove(query); }
    platform::KeychainStatus setAside(const platform::KeychainQuery& query) override { return inner_->setAside(query); }
    bool holdsSetAside(const platform::KeychainQuery& query) override { return inner_->holdsSetAside(query); }

private:
    bool admit(const std::optional<std::string>& account)
    {
        if (account != PersistedCredentialBundle::storageKey)
            return true;
        ++writes_;
        return std::find(refused_.begin(), refused_.end(), writes_) == refused_.end();
    }

    std::shared_ptr<platform::MemoryKeychain> inner_;
    std::vector<int> refused_;
    int writes_ = 0;
};

// The credential store as one process of the application reaches it, in memory: the process's keychain (and an
// empty store of earlier versions) installed as KeychainStores', and its preferences. A test can refuse writes
// through `keychain()`'s faults, or let the process crash after a number of keychain writes; `relaunch()` is the
// next process, which sees exactly what landed. A test can also refuse chosen writes of the credential bundle
// (`refuseBundleWrites`). Installs itself on construction, one per test process.
class FakeCredentialStore {
public:
    FakeCredentialStore()
    {
        platform::KeychainStores::setLegacy(legacy_);
        relaunch();
    }
    ~FakeCredentialStore() { platform::KeychainStores::reset(); }
    FakeCredentialStore(const FakeCredentialStore&) = delete;
    FakeCredentialStore& operator=(const FakeCredentialStore&) = delete;

    // The store the application's credentials live in (the default service).
    std::shared_ptr<const KorvelCredentialStore> credentialStore() const { return credentialStore_; }
    std::shared_ptr<platform::MemoryDefaults> defaults() const { return defaults_; }
    // What is stored, for faults and reads that bypass the process's crash.
    platform::MemoryKeychain& keychain() { return *keychain_; }

    // From now on the process lands `writes` more keychain writes and then none (each answers keychainIO).
    void crashAfterWrites(int writes)
    {
        plan_ = std::make_shared<CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<CrashingKeychain>(keychain_, plan_));
    }
    bool crashed() const { return plan_ && plan_->crashed(); }
    // From now on the bundle's writes with these numbers (counted from 1 over the updates and adds of its item)
    // are refused and leave the item as it was; the others land. A refused write never reaches `keychain()`.
    void refuseBundleWrites(std::vector<int> writes)
    {
        platform::KeychainStores::setDataProtection(std::make_shared<RefusingKeychain>(keychain_, std::move(writes)));
    }
    // A new process over what landed: no crash, no pending fault.
    void relaunch()
    {
        plan_.reset();
        keychain_->clearFaults();
        platform::KeychainStores::setDataProtection(keychain_);
    }

    // The bundle as stored (reads land after a crash too); none when no item or one that does not decode.
    std::optional<PersistedCredentialBundle> storedBundle() const
    {
        auto text = credentialStore_->string(PersistedCredentialBundle::storageKey);
        if (!text)
            return std::nullopt;
        return decodeCredentialBundle(*text);
    }

private:
    std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryKeychain> legacy_ = std::make_shared<platform::MemoryKeychain>();
    std::shared_ptr<platform::MemoryDefaults> defaults_ = std::make_shared<platform::MemoryDefaults>();
    std::shared_ptr<const KorvelCredentialStore> credentialStore_ = std::make_shared<KorvelCredentialStore>(
        KorvelCredentialStore::defaultService, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    std::shared_ptr<CrashPlan> plan_;
};

} // namespace korvel::credtest
