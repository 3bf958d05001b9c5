#pragma once

#include "app/views/dashboard/ConnectionDashboardPresentation.h"
#include "platform/concurrency/Task.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace korvel {

// Where one press of the primary control goes.
enum class PrimaryActionRoute { none, catalogRetry, disconnect, presentDataUseDisclosure, startConnect };

// The press's routing, in order: a disabled control does nothing; a route retry while one is offered and worth
// it; disconnect while connected (never right after the disclosure was accepted); otherwise, from an idle state,
// the data-use disclosure until it is accepted, then the connect.
PrimaryActionRoute routePrimaryAction(const ConnectionDashboardInputs& inputs, bool disclosureAccepted);

// What the dashboard's commands need of the store and the controller. Outlives any view: the connect task keeps
// it after the dashboard is gone.
class ConnectionDashboardBackend : public QObject {
    Q_OBJECT
public:
    ~ConnectionDashboardBackend() override = default;

    virtual ConnectionDashboardInputs inputs() const = 0;

    // The store.
    virtual void acceptDataUseDisclosure() = 0;
    virtual Task<void> refreshAccountState() = 0;

    // The controller.
    // Its one connect entry (VPNController::connectIfIdle) with the store's request, read now; true once the
    // tunnel is up, false also when the controller refused to start.
    virtual Task<bool> connectIfIdle() = 0;
    virtual void disconnect() = 0;
    // Starts the controller's stop of the other users' profiles that block the network; returns at once.
    virtual void stopForeignBlocking() = 0;

signals:
    // Something the screen reads has changed.
    void changed();
};

// The connect task: the controller's connect entry, then the account state refreshed after a success. Runs from
// the main loop after the press has returned.
void startDashboardConnect(std::shared_ptr<ConnectionDashboardBackend> backend);
Task<void> runDashboardConnect(std::shared_ptr<ConnectionDashboardBackend> backend);

} // namespace korvel
