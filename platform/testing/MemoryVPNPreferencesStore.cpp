#include "platform/testing/MemoryVPNPreferencesStore.h"

#include <algorithm>

namespace korvel::platform {

void MemoryVPNPreferencesStore::setFaults(Faults faults)
{
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<VPNProfile> MemoryVPNPreferencesStore::loadAll(const std::string& application)
{
    std::lock_guard lock(mutex_);
    ++loads_;
    if (faults_.load)
        std::rethrow_exception(faults_.load);
    std::vector<VPNProfile> profiles;
    for (const auto& entry : entries_) {
        if (entry.application != application)
            continue;
        auto profile = entry.profile;
        if (faults_.emptyRulesAsAbsent && profile.onDemandRules && profile.onDemandRules->empty())
            profile.onDemandRules.reset();
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

std::string MemoryVPNPreferencesStore::save(const std::string& application, const VPNProfile& profile)
{
    std::lock_guard lock(mutex_);
    ++saves_;
    if (faults_.save)
        std::rethrow_exception(faults_.save);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.profile.identifier == profile.identifier; });
    if (!profile.identifier.empty() && (it == entries_.end() || it->application != application))
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, profile.identifier);
    VPNProfile stored = VPNProfile::decode(profile.encode());
    if (stored.identifier.empty())
        stored.identifier = "profile-" + std::to_string(nextIdentifier_++);
    if (it != entries_.end()) {
        const auto& previous = it->profile;
        if (faults_.keepOnDemandEnabled && previous.isOnDemandEnabled)
            stored.isOnDemandEnabled = true;
        if (faults_.keepOneRule && previous.onDemandRules && !previous.onDemandRules->empty() &&
            (!stored.onDemandRules || stored.onDemandRules->empty()))
            stored.onDemandRules = std::vector<OnDemandRule>{previous.onDemandRules->front()};
    }
    if (faults_.replaceTunnelConfig && stored.protocolConfiguration &&
        stored.protocolConfiguration->providerConfiguration)
        (*stored.protocolConfiguration->providerConfiguration)["tunnelConfig"] = *faults_.replaceTunnelConfig;
    if (it == entries_.end())
        entries_.push_back({application, stored});
    else
        it->profile = stored;
    return stored.identifier;
}

void MemoryVPNPreferencesStore::remove(const std::string& application, const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    if (faults_.remove)
        std::rethrow_exception(faults_.remove);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.application == application && entry.profile.identifier == identifier;
    });
    if (it == entries_.end())
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
    entries_.erase(it);
}

VPNProfileRecord MemoryVPNPreferencesStore::recordOf(const std::string& application, const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.application == application && entry.profile.identifier == identifier)
            return entry.record;
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
}

void MemoryVPNPreferencesStore::setRecord(const std::string& application, const std::string& identifier,
                                          const VPNProfileRecord& record)
{
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.application == application && entry.profile.identifier == identifier) {
            entry.record = record;
            return;
        }
    }
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
}

std::vector<VPNProfile> MemoryVPNPreferencesStore::stored(const std::string& application) const
{
    std::lock_guard lock(mutex_);
    std::vector<VPNProfile> profiles;
    for (const auto& entry : entries_)
        if (entry.application == application)
            profiles.push_back(entry.profile);
    return profiles;
}

int MemoryVPNPreferencesStore::saveCount() const
{
    std::lock_guard lock(mutex_);
    return saves_;
}

int MemoryVPNPreferencesStore::loadCount() const
{
    std::lock_guard lock(mutex_);
    return loads_;
}

} // namespace korvel::platform
