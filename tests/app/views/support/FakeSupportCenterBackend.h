/*
 * Plays the support tab's backend with public fields that a test sets and reads directly. The
 * getters hand out copies of those fields, and publish() emits changed() so that a screen reads
 * them again; setting a field tells nobody by itself. The three asynchronous calls record that
 * they ran and then wait on a OneShot that the test resolves.
 */
#pragma once

#include "app/views/support/SupportCenterBackend.h"
#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/OneShot.h"

#include <QLabel>

#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

// The store and the controller as plain values. A refresh waits until the test answers it; the snapshot
// refresh and the upload record what they were given and wait on their own answers.
class FakeSupportCenterBackend : public SupportCenterBackend {
public:
    SupportCenterInputs values;
    ConnectionState state = ConnectionState::disconnected();
    std::optional<TunnelRuntimeSnapshot> snapshot;
    // What the store's disclosure gate does; accepting through the backend sets the flag.
    std::optional<std::string> storeMessage;
    bool withTicketView = true;
    bool withContinuityView = true;

    int refreshes = 0;
    int runtimeRefreshes = 0;
    int gateQuestions = 0;
    std::vector<std::pair<std::string, std::optional<TunnelRuntimeSnapshot>>> uploads;
    // One answer for the kind of call, not for each call: refreshes that overlap wait on copies of
    // the same OneShot and end together.
    OneShot<bool> refreshAnswer;
    OneShot<bool> runtimeAnswer;
    OneShot<bool> uploadAnswer;

    void publish() { emit changed(); }

    SupportCenterInputs inputs() const override { return values; }
    ConnectionState connectionState() const override { return state; }
    std::optional<TunnelRuntimeSnapshot> runtimeSnapshot() const override { return snapshot; }

    void acceptDataUseDisclosure() override
    {
        values.hasAcceptedDataUseDisclosure = true;
        storeMessage = "accepted";
        // Comes last, so a listener that reads inputs() on the signal already sees the accepted
        // flag.
        publish();
    }
    bool requireDataUseDisclosure() override
    {
        // Refused questions count too. A refusal changes storeMessage without emitting changed().
        ++gateQuestions;
        if (!values.hasAcceptedDataUseDisclosure)
            storeMessage = "needs acceptance";
        return values.hasAcceptedDataUseDisclosure;
    }
    Task<void> refreshServiceStatus() override
    {
        ++refreshes;
        // The copy lives in the coroutine, so giving the member a new OneShot later does not
        // disturb a call that is already waiting.
        auto answer = refreshAnswer;
        co_await answer.wait();
    }
    Task<void> refreshRuntimeSnapshot() override
    {
        ++runtimeRefreshes;
        auto answer = runtimeAnswer;
        co_await answer.wait();
    }
    Task<void> uploadDiagnosticsReport(std::string connectionState,
                                       std::optional<TunnelRuntimeSnapshot> runtimeSnapshot) override
    {
        uploads.emplace_back(std::move(connectionState), std::move(runtimeSnapshot));
        auto answer = uploadAnswer;
        // The resolved value is dropped, so true and false both simply end the call.
        co_await answer.wait();
    }
    QWidget* makeTicketView(QWidget* parent) override
    {
        // Null is a valid answer and lets a test see the screen without this view.
        if (!withTicketView)
            return nullptr;
        // The parent widget owns the label; the object name below is how tests find it inside the
        // page.
        auto* view = new QLabel(QStringLiteral("ticket view"), parent);
        view->setObjectName(QStringLiteral("fake-ticket-view"));
        return view;
    }
    QWidget* makeAccountContinuityView(QWidget* parent) override
    {
        if (!withContinuityView)
            return nullptr;
        auto* view = new QLabel(QStringLiteral("account continuity"), parent);
        view->setObjectName(QStringLiteral("fake-continuity-view"));
        return view;
    }
};

} // namespace korvel::testing
