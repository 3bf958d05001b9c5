#include "app/shell/MacAppRuntime.h"

#include "platform/observable/ObservableObject.h"

namespace korvel {
namespace {

// Stands where the application store goes until it is part of the tree: no account, so every connection action
// is blocked and the start-up has nothing to load.
class StoreNotBuilt final : public ShellStore {
public:
    ObservableObject& changes() override { return changes_; }
    Task<bool> finishAccountSwitch(ShellVPN&) override { co_return true; }
    bool hasPendingAccountDeletion() const override { return false; }
    bool requiresAccountSwitchResolution() const override { return false; }
    Task<void> bootstrap() override { co_return; }
    bool isConnectionActionBlocked() const override { return true; }
    bool hasAcceptedDataUseDisclosure() const override { return false; }
    bool requireDataUseDisclosure() override { return false; }
    CommandConnectionInputs connectionInputs() const override
    {
        return {availableRegions().front(), availableRegions(), std::nullopt, std::nullopt, std::nullopt};
    }
    void selectRegion(const VPNRegion&) override {}
    bool shouldRefreshRegionCatalog() const override { return false; }
    Task<bool> refreshRegionCatalog() override { co_return false; }
    Task<void> refreshClientExperience() override { co_return; }
    SettingsStoreValues settingsValues() const override { return {}; }

private:
    ObservableObject changes_;
};

} // namespace

std::function<std::unique_ptr<ShellStore>(const MacAppRuntime::Parts&)> MacAppRuntime::defaultStoreFactory()
{
    return [](const Parts&) -> std::unique_ptr<ShellStore> { return std::make_unique<StoreNotBuilt>(); };
}

} // namespace korvel
