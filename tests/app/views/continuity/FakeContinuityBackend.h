/*
 * Plays the account store and the network for the continuity tests. The getters hand out plain
 * fields, which a test sets and then makes known with publish(). Each operation records its call
 * and suspends on its own OneShot until the test resolves it. No operation touches the fields, so
 * a test also sets what a real attempt would change, such as restoreInFlight.
 */
#pragma once

#include "app/views/continuity/AccountContinuityModel.h"
#include "platform/concurrency/OneShot.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

// The store and the network as plain values; every operation waits until the test answers it.
class FakeContinuityBackend : public AccountContinuityBackend {
public:
    std::optional<AccountRecoveryKit> kit;
    bool restoreInFlight = false;
    bool switchPending = false;
    std::optional<std::string> message;
    KorvelNetworkPathStatus path = KorvelNetworkPathStatus::satisfied;

    // One entry per restoreAccount call, the account ID first and the key second, exactly as
    // passed.
    std::vector<std::pair<std::string, std::string>> restores;
    int confirmations = 0;
    int finishes = 0;
    OneShot<bool> restoreAnswer;
    OneShot<bool> confirmAnswer;
    OneShot<bool> finishAnswer;

    std::optional<AccountRecoveryKit> pendingRecoveryKit() const override { return kit; }
    bool isAccountRestoreInFlight() const override { return restoreInFlight; }
    bool requiresAccountSwitchResolution() const override { return switchPending; }
    std::optional<std::string> accountContinuityMessage() const override { return message; }
    KorvelNetworkPathStatus pathStatus() const override { return path; }

    Task<bool> restoreAccount(std::string supportCode, std::string recoveryKey) override
    {
        restores.emplace_back(supportCode, recoveryKey);
        // The copy lives in the coroutine's frame, so the wait does not depend on the member. It
        // shares its answer with the member, which is the one the tests resolve.
        auto answer = restoreAnswer;
        co_return co_await answer.wait();
    }
    Task<bool> confirmRecoveryKitSaved() override
    {
        ++confirmations;
        auto answer = confirmAnswer;
        co_return co_await answer.wait();
    }
    Task<bool> finishAccountSwitch() override
    {
        ++finishes;
        auto answer = finishAnswer;
        co_return co_await answer.wait();
    }

    // Publishes a change, as the store does after each assignment.
    void publish() { emit changed(); }
};

} // namespace korvel::testing
