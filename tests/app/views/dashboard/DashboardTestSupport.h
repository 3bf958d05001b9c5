#pragma once

#include "app/views/dashboard/ConnectionDashboardActions.h"
#include "platform/concurrency/OneShot.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <string>
#include <vector>

namespace korvel {

inline VPNRegion region(VPNRegionCode code, std::string country)
{
    return VPNRegion(code, std::string(rawValue(code)), std::move(country), NodeStatus::healthy);
}

// A store and controller reduced to what the dashboard reads and calls; every call is recorded in order.
class FakeDashboardBackend : public ConnectionDashboardBackend {
public:
    FakeDashboardBackend()
    {
        state.selectedRegion = region(VPNRegionCode::tokyo, "JP");
        state.regionCatalogState = RegionCatalogState::available;
        state.hasAcceptedDataUseDisclosure = true;
        state.accountId = "acct";
    }

    ConnectionDashboardInputs inputs() const override { return state; }
    void acceptDataUseDisclosure() override
    {
        calls.push_back("accept");
        state.hasAcceptedDataUseDisclosure = true;
    }
    Task<void> refreshAccountState() override
    {
        calls.push_back("refresh");
        co_return;
    }
    // The store's selection at the call.
    Task<bool> connectIfIdle() override
    {
        calls.push_back("connect " + std::string(rawValue(state.selectedRegion.id)) + " " +
                        state.accountId.value_or("-") + " " + std::string(rawValue(state.selectedEgressMode)));
        auto waiting = connectResult.wait();
        co_return co_await waiting;
    }
    void disconnect() override { calls.push_back("disconnect"); }
    void stopForeignBlocking() override { calls.push_back("stop foreign"); }

    void publish() { emit changed(); }

    ConnectionDashboardInputs state;
    std::vector<std::string> calls;
    OneShot<bool> connectResult;
};

} // namespace korvel
