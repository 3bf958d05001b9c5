#pragma once

#include "app/views/locations/LocationsBackend.h"
#include "platform/concurrency/OneShot.h"

#include <QLabel>

#include <vector>

namespace korvel::testing {

// The store and controller as plain values; a switch waits until the test answers it.
class FakeLocationsBackend : public LocationsBackend {
public:
    LocationsScreenInputs state;
    bool refreshing = false;
    bool needsRecovery = false;
    bool offersPanels = true;
    std::vector<VPNRegion> selections;
    std::vector<std::pair<VPNRegion, VPNRegion>> switches;
    OneShot<RegionSwitchResult> switchAnswer;
    int refreshCalls = 0;
    int bootstrapCalls = 0;

    LocationsScreenInputs snapshot() const override { return state; }
    bool isRegionCatalogRefreshing() const override { return refreshing; }
    bool needsRegionCatalogRecovery() const override { return needsRecovery; }
    void selectRegion(const VPNRegion& region) override
    {
        selections.push_back(region);
        state.selectedRegion = region;
        emit changed();
    }
    Task<RegionSwitchResult> switchRegion(VPNRegion to, VPNRegion from) override
    {
        switches.emplace_back(to, from);
        auto answer = switchAnswer;
        co_return co_await answer.wait();
    }
    Task<void> refreshRegionCatalog() override
    {
        ++refreshCalls;
        co_return;
    }
    Task<void> bootstrap() override
    {
        ++bootstrapCalls;
        co_return;
    }
    QWidget* makeDedicatedIPPanel(bool, std::function<void()>, QWidget* parent) override
    {
        return offersPanels ? panel("dedicated-ip-panel", "Dedicated IP", parent) : nullptr;
    }
    QWidget* makePrivateIPPanel(bool, QWidget* parent) override
    {
        return offersPanels ? panel("private-ip-panel", "Private IP", parent) : nullptr;
    }

private:
    static QWidget* panel(const char* name, const char* text, QWidget* parent)
    {
        auto* label = new QLabel(text, parent);
        label->setObjectName(name);
        label->setMinimumHeight(60);
        return label;
    }
};

inline VPNRegion regionNode(VPNRegionCode code, const char* city, const char* country,
                            NodeStatus status = NodeStatus::healthy, std::optional<std::int64_t> nodes = 4,
                            std::optional<std::int64_t> available = 3)
{
    VPNRegion r(code, city, country, status);
    r.nodeCount = nodes;
    r.availableNodeCount = available;
    return r;
}

inline std::vector<VPNRegion> sevenRegions()
{
    using C = VPNRegionCode;
    return {regionNode(C::tokyo, "Tokyo", "JP"),
            regionNode(C::singapore, "Singapore", "SG", NodeStatus::degraded, 3, 1),
            regionNode(C::losAngeles, "Los Angeles", "US"),
            regionNode(C::seattle, "Seattle", "US", NodeStatus::healthy, 1, 1),
            regionNode(C::frankfurt, "Frankfurt", "DE", NodeStatus::draining, 2, 2),
            regionNode(C::london, "London", "GB"),
            regionNode(C::sydney, "Sydney", "AU", NodeStatus::offline, 2, 0)};
}

} // namespace korvel::testing
