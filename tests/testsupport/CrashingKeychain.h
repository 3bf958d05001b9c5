/*
 * Simulates a process that dies partway through its writes, so that what had landed can be
 * examined afterwards. CrashingKeychain and CrashingDefaults ask a CrashPlan before each write and
 * forward it when admitted; giving both the same plan makes them draw on a single allowance, in
 * the order the writes arrive. Keychain reads skip the plan and go straight to the inner keychain.
 */
#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"

#include <memory>
#include <mutex>
#include <optional>

namespace korvel::credtest {

// Counts writes across the keychains and preferences of one simulated process; once the allowance is used
// up the process has "crashed": no later write lands (it answers keychainIO / is ignored), reads still see the
// state as it was at the crash.
class CrashPlan {
public:
    explicit CrashPlan(std::optional<int> writesBeforeCrash) : remaining_(writesBeforeCrash) {}
    // True when the write may land.
    bool admitWrite()
    {
        std::lock_guard guard(mutex_);
        if (crashed_)
            return false;
        // No allowance means that writes are unlimited and crashed_ is never set.
        if (!remaining_)
            return true;
        // The crash is noticed at the first write past the allowance, not when the count reaches
        // zero. With 2 allowed, writes one and two land and leave 0, and the third sets crashed_;
        // until then crashed() is false.
        if (*remaining_ == 0) {
            crashed_ = true;
            return false;
        }
        --*remaining_;
        return true;
    }
    bool crashed() const
    {
        std::lock_guard guard(mutex_);
        return crashed_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<int> remaining_;
    bool crashed_ = false;
};

// Shares ownership of the inner keychain, so writes that landed remain there for other holders
// once this wrapper is gone.
class CrashingKeychain final : public platform::Keychain {
public:
    CrashingKeychain(std::shared_ptr<platform::MemoryKeychain> inner, std::shared_ptr<CrashPlan> plan)
        : inner_(std::move(inner)), plan_(std::move(plan))
    {
    }
    platform::KeychainStatus add(const platform::KeychainItemAttributes& attributes, const Bytes& data) override
    {
        // One unit is spent before inner_ is asked, so an add that it rejects still counts.
        return plan_->admitWrite() ? inner_->add(attributes, data) : platform::keychainIO;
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
        return plan_->admitWrite() ? inner_->update(query, changes) : platform::keychainIO;
    }
    platform::KeychainStatus remove(const platform::KeychainQuery& query) override
    {
        return plan_->admitWrite() ? inner_->remove(query) : platform::keychainIO;
    }
    platform::KeychainStatus setAside(const platform::KeychainQuery& query) override
    {
        return plan_->admitWrite() ? inner_->setAside(query) : platform::keychainIO;
    }
    bool holdsSetAside(const platform::KeychainQuery& query) override { return inner_->holdsSetAside(query); }

private:
    std::shared_ptr<platform::MemoryKeychain> inner_;
    std::shared_ptr<CrashPlan> plan_;
};

class CrashingDefaults final : public platform::MemoryDefaults {
public:
    // The initial values go to the base directly and use none of the allowance.
    CrashingDefaults(std::map<std::string, platform::DefaultsValue> initial, std::shared_ptr<CrashPlan> plan)
        : MemoryDefaults(std::move(initial)), plan_(std::move(plan))
    {
    }
    void set(const std::string& key, platform::DefaultsValue value) override
    {
        if (plan_->admitWrite())
            MemoryDefaults::set(key, std::move(value));
    }
    void removeObject(const std::string& key) override
    {
        if (plan_->admitWrite())
            MemoryDefaults::removeObject(key);
    }

private:
    std::shared_ptr<CrashPlan> plan_;
};

} // namespace korvel::credtest
