#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/models/ReferralRecords.h"
#include "shared/models/ReferralRequest.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class APIClient;
namespace platform {
class UserDefaults;
}

// What the referral centre reads of the application store: the current account's ID and its access context
// (absent while there is no account), each read anew when asked.
struct ReferralAccount {
    std::function<std::optional<std::string>()> accountId;
    std::function<std::optional<AccountAccessContext>()> accessContext;
};

// Which distribution environment an installed build belongs to, for builds that are not direct downloads.
enum class DistributionEnvironment { production, test, development, unknown };

class ReferralEnvironmentSource : public QObject {
    Q_OBJECT
public:
    // Answers within the time limit (unknown when it cannot tell by then).
    virtual Task<DistributionEnvironment> distributionEnvironment(std::chrono::milliseconds timeLimit) = 0;

signals:
    // Posted once the environment has been determined after an unknown answer.
    void environmentDetermined();
};

// The environment written in the bundle key "KorvelDistributionEnvironment" ("production", "test" or
// "development"); unknown for anything else. Known at once, so it never posts.
class BundleEnvironmentSource : public ReferralEnvironmentSource {
public:
    Task<DistributionEnvironment> distributionEnvironment(std::chrono::milliseconds timeLimit) override;
};

// The referral centre's state: what the screen shows and its form fields.
struct ReferralCenterState {
    std::optional<ReferralWallet> wallet;
    std::optional<ReferralPartnerSummary> partner;
    std::string selected = "personal";
    std::string code;
    std::string environment;
    bool busy = false;
    std::optional<std::string> message;
    std::string name;
    std::string website;
    std::string email;
    std::string description;
    bool accepted = false;
    std::string paymentMethod = "bank";
    std::string payee;
    std::string country;
    std::string paymentDetails;
    bool codeFocused = false;
};

// The referral centre's loads and writes over its state. Main thread. Every operation takes the token of the
// task that runs it and touches nothing of the model once that token is cancelled (the model's owner cancels
// its tasks when it goes away).
//
// busy guards against overlap: load-more and writes refuse to start while it is set; a reload starts anyway.
// Each reload has a generation: a reload or page load that a newer reload has superseded, or whose task was
// cancelled, writes nothing, and busy is cleared only by the most recently started operation.
class ReferralCenterModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<APIClient> api;
        ReferralAccount account;
        std::shared_ptr<ReferralEnvironmentSource> environmentSource;
        bool isDirectDownloadBuild = false;
        std::shared_ptr<platform::UserDefaults> defaults; // the pending referral code; the standard ones if null
    };

    static constexpr std::chrono::milliseconds environmentTimeLimit{1000};
    static constexpr const char* claimPath = "/v1/attributions/claim";
    static constexpr const char* applyPath = "/v1/partners/apply";
    static constexpr const char* payoutDetailsPath = "/v1/partners/payout-details";

    explicit ReferralCenterModel(Services services, QObject* parent = nullptr);

    const ReferralCenterState& state() const { return state_; }
    // Form edits and the mode picker; every change tells the view.
    void edit(const std::function<void(ReferralCenterState&)>& change);

    std::optional<AccountAccessContext> accessContext() const;
    platform::UserDefaults& defaults() const;

    // Clears the loaded data, message and forms (not the mode or the payment method), refills the code from the
    // pending referral code, then reloads.
    Task<void> appear(CancellationToken token);
    Task<void> reload(CancellationToken token);
    // "rewards", "entries" or "payouts".
    Task<void> loadMore(std::string kind, CancellationToken token);
    Task<void> submit(std::string path, ReferralRequest body, CancellationToken token);

    // A trimmed code longer than referralCodeMaximumLength is refused with "referral_code_unavailable"'s text
    // without a request, as the service would refuse it.
    Task<void> claimCode(CancellationToken token);
    Task<void> submitPartnerApplication(CancellationToken token);
    Task<void> savePayoutDetails(CancellationToken token);

    // Replaces the clipboard's text and shows the copied text.
    void copyToPasteboard(const std::string& text);

    // The distribution environment string of the next reload; throws KorvelAPIError::invalidResponse when the
    // environment is unknown.
    Task<std::string> chooseEnvironment();

    // The request bodies of the three writes, from the current state.
    ReferralRequest claimRequest() const;
    ReferralRequest partnerApplicationRequest() const;
    ReferralRequest payoutDetailsRequest() const;

signals:
    void changed();

private:
    void setBusy(std::uint64_t owner);
    void releaseBusy(std::uint64_t owner);
    void notify() { emit changed(); }
    // Removes the pending code when the loaded wallet's attribution is that code.
    void dropPendingCodeOnceAttributed();

    Services services_;
    ReferralCenterState state_;
    std::uint64_t operationCounter_ = 0;
    std::uint64_t busyOwner_ = 0;
    std::uint64_t reloadGeneration_ = 0;
};

} // namespace korvel
