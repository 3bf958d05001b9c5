#pragma once

#include "platform/vpn/VPNPreferencesStore.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// VPN profiles in memory for tests, with the faults a system store shows. Each stored profile is a copy
// encoded and decoded as the file store would, so what cannot be stored is refused the same way.
class MemoryVPNPreferencesStore final : public VPNPreferencesStore {
public:
    struct Faults {
        // Thrown by the call instead of doing it (loadAll covers every load, also a single profile's reload).
        std::exception_ptr save;
        std::exception_ptr load;
        std::exception_ptr remove;
        // A save that turns on-demand off leaves it on.
        bool keepOnDemandEnabled = false;
        // A save that empties (or drops) the rules keeps the first stored rule.
        bool keepOneRule = false;
        // Loads give an empty rule list as absent.
        bool emptyRulesAsAbsent = false;
        // After each save the stored "tunnelConfig" entry reads this instead.
        std::optional<std::string> replaceTunnelConfig;
    };

    std::vector<VPNProfile> loadAll(const std::string& application) override;
    std::string save(const std::string& application, const VPNProfile& profile) override;
    void remove(const std::string& application, const std::string& identifier) override;
    VPNProfileRecord recordOf(const std::string& application, const std::string& identifier) override;
    void setRecord(const std::string& application, const std::string& identifier,
                   const VPNProfileRecord& record) override;

    void setFaults(Faults faults);
    // Every stored profile of the application, as stored (faults of loads not applied).
    std::vector<VPNProfile> stored(const std::string& application) const;
    int saveCount() const;
    int loadCount() const;

private:
    struct Entry {
        std::string application;
        VPNProfile profile;
        VPNProfileRecord record;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Faults faults_;
    int saves_ = 0;
    int loads_ = 0;
    int nextIdentifier_ = 1;
};

} // namespace korvel::platform
