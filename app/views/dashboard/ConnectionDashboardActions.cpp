#include "app/views/dashboard/ConnectionDashboardActions.h"

#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/concurrency/TaskHandle.h"

namespace korvel {

PrimaryActionRoute routePrimaryAction(const ConnectionDashboardInputs& inputs, bool disclosureAccepted)
{
    const auto presentation = ConnectionDashboardPresentation::make(inputs);
    if (!presentation.primaryActionEnabled(inputs.connectionCommandInFlight))
        return PrimaryActionRoute::none;
    if (presentation.offersRouteRecovery() && presentation.connectionCatalogRetryAvailable)
        return PrimaryActionRoute::catalogRetry;
    if (inputs.state.kind == ConnectionState::Kind::connected)
        return disclosureAccepted ? PrimaryActionRoute::none : PrimaryActionRoute::disconnect;
    if (!inputs.state.isIdle())
        return PrimaryActionRoute::none;
    if (inputs.hasAcceptedDataUseDisclosure || disclosureAccepted)
        return PrimaryActionRoute::startConnect;
    return PrimaryActionRoute::presentDataUseDisclosure;
}

void startDashboardConnect(std::shared_ptr<ConnectionDashboardBackend> backend)
{
    MainThreadExecutor::shared().post([backend = std::move(backend)] {
        TaskHandle::start([backend](CancellationToken) { return runDashboardConnect(backend); });
    });
}

Task<void> runDashboardConnect(std::shared_ptr<ConnectionDashboardBackend> backend)
{
    auto connecting = backend->connectIfIdle();
    const bool connected = co_await connecting;
    if (connected) {
        auto refreshing = backend->refreshAccountState();
        co_await refreshing;
    }
}

} // namespace korvel
