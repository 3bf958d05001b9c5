/*
 * Loads a user's referral wallet and partner summary, pages through their lists and sends the
 * claim, application and payout forms. A reload picks the environment, fetches both records and
 * stores them together with that environment, which later pages and writes reuse; a write ends by
 * reloading. Because the state can change during any co_await, each operation captures the account
 * context, a busy owner number and, for loads, the reload generation, and compares them before it
 * stores results. A claimed code is removed from the preferences once the loaded wallet shows it
 * as attributed.
 */
#include "app/views/referral/ReferralCenterModel.h"

#include "app/referral/PendingReferral.h"
#include "app/referral/ReferralTexts.h"
#include "app/views/referral/ReferralCenterPresentation.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/text/Text.h"
#include "shared/api/APIClient.h"

#include <QClipboard>
#include <QGuiApplication>

#include <unordered_set>

namespace korvel {

namespace {

constexpr const char* walletPath = "/v1/referrals/me";
constexpr const char* partnerSummaryPath = "/v1/partners/summary";

// Appends the items of a page whose id the held list does not have yet, in page order.
template <class Item> void appendNew(std::vector<Item>& held, const std::vector<Item>& page)
{
    // The ids are copied into the set, so growing the held vector cannot invalidate them. Held a,
    // b and a page of b, c give a, b, c.
    std::unordered_set<std::string> known;
    known.reserve(held.size());
    for (const auto& item : held)
        known.insert(item.id);
    for (const auto& item : page) {
        if (!known.contains(item.id))
            held.push_back(item);
    }
}

} // namespace

// The time limit goes unused because reading the bundle involves no waiting. The match is exact,
// so "Production" counts as unknown.
Task<DistributionEnvironment> BundleEnvironmentSource::distributionEnvironment(std::chrono::milliseconds)
{
    const auto value = platform::Bundle::main().stringValue("KorvelDistributionEnvironment");
    if (value == "production")
        co_return DistributionEnvironment::production;
    if (value == "test")
        co_return DistributionEnvironment::test;
    if (value == "development")
        co_return DistributionEnvironment::development;
    co_return DistributionEnvironment::unknown;
}

ReferralCenterModel::ReferralCenterModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services))
{
    state_.code = pendingReferralCode(defaults(), Clocks::shared().wallNow()).value_or("");
}

platform::UserDefaults& ReferralCenterModel::defaults() const
{
    // The reference stays valid as long as the model, whose services share ownership of the
    // injected defaults.
    return services_.defaults ? *services_.defaults : platform::UserDefaults::standard();
}

void ReferralCenterModel::edit(const std::function<void(ReferralCenterState&)>& change)
{
    change(state_);
    notify();
}

std::optional<AccountAccessContext> ReferralCenterModel::accessContext() const
{
    // Calling an empty std::function throws, so a missing callback is treated as having no
    // account.
    return services_.account.accessContext ? services_.account.accessContext() : std::nullopt;
}

void ReferralCenterModel::setBusy(std::uint64_t owner)
{
    busyOwner_ = owner;
    state_.busy = true;
}

void ReferralCenterModel::releaseBusy(std::uint64_t owner)
{
    // An older operation must not clear the busy state of a newer one. If page load 4 is running
    // when reload 5 starts, the end of 4 changes nothing here and busy lasts until 5 releases it.
    if (busyOwner_ == owner)
        state_.busy = false;
}

Task<void> ReferralCenterModel::appear(CancellationToken token)
{
    state_.wallet.reset();
    state_.partner.reset();
    state_.message.reset();
    state_.name.clear();
    state_.website.clear();
    state_.email.clear();
    state_.description.clear();
    state_.accepted = false;
    state_.payee.clear();
    state_.country.clear();
    state_.paymentDetails.clear();
    state_.code = pendingReferralCode(defaults(), Clocks::shared().wallNow()).value_or("");
    // The view hears of the cleared state before the load starts, so old data is not on display
    // during the wait.
    notify();
    auto loading = reload(token);
    co_await loading;
}

Task<std::string> ReferralCenterModel::chooseEnvironment()
{
    if (services_.isDirectDownloadBuild)
        co_return std::string("production");
    // Starting from unknown makes a missing source end in the throw below, like a source that
    // cannot tell.
    auto environment = DistributionEnvironment::unknown;
    // The local shared_ptr keeps the source alive across the co_await.
    if (auto source = services_.environmentSource) {
        auto asking = source->distributionEnvironment(environmentTimeLimit);
        environment = co_await asking;
    }
    switch (environment) {
    case DistributionEnvironment::production:
        co_return std::string("production");
    case DistributionEnvironment::test:
    case DistributionEnvironment::development:
        co_return std::string("sandbox");
    case DistributionEnvironment::unknown:
        break;
    }
    // reload catches this and shows it as the message, so no request goes out with a guessed
    // environment.
    throw KorvelAPIError::invalidResponse();
}

Task<void> ReferralCenterModel::reload(CancellationToken token)
{
    const auto context = accessContext();
    // A context that exists but is not authenticated is handled like a missing one: the loaded
    // records go and nothing is requested.
    if (!context || !context->isAuthenticated()) {
        state_.wallet.reset();
        state_.partner.reset();
        notify();
        co_return;
    }
    // Two numbers are needed because they answer different questions. The generation tells whether
    // loaded data is still wanted and rises only here; the owner tells who may clear busy and
    // rises for page loads and writes too.
    const std::uint64_t generation = ++reloadGeneration_;
    const std::uint64_t owner = ++operationCounter_;
    setBusy(owner);
    notify();
    // Evaluated afresh at each call, since both the token and the generation can change during a
    // co_await.
    const auto superseded = [&] { return token.isCancelled() || generation != reloadGeneration_; };

    std::optional<std::string> environment;
    std::exception_ptr failure;
    try {
        auto choosing = chooseEnvironment();
        environment = co_await choosing;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled reload gives the busy state back too, or every control stayed disabled.
    const auto cancelled = [&] {
        releaseBusy(owner);
        notify();
    };
    // Cancellation is tested before the failure, so an error caused by cancelling never appears as
    // a message.
    if (token.isCancelled()) {
        cancelled();
        co_return;
    }
    if (failure) {
        if (!superseded())
            state_.message = referralErrorText(failure);
        releaseBusy(owner);
        notify();
        co_return;
    }

    std::optional<ReferralWallet> wallet;
    std::optional<ReferralPartnerSummary> partner;
    // A token of its own lets the partner request be dropped alone. Cancelling the caller's token
    // instead would make the checks below take the whole reload for cancelled.
    const CancellationToken partnerToken = token.child();
    auto api = services_.api;
    auto walletLoad = api->referralRequest<ReferralWallet>(walletPath, *context, *environment, std::nullopt,
                                                           std::nullopt, std::nullopt, token);
    auto partnerLoad = api->referralRequest<ReferralPartnerSummary>(
        partnerSummaryPath, *context, *environment, std::nullopt, std::nullopt, std::nullopt, partnerToken);
    try {
        wallet = co_await walletLoad;
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and the
        // partner load still has to be awaited.
        failure = std::current_exception();
        partnerToken.cancel();
    }
    try {
        partner = co_await partnerLoad;
    } catch (...) {
        // The first failure is the one reported: after a wallet error the partner load may fail
        // merely because it was cancelled just above.
        if (!failure)
            failure = std::current_exception();
    }
    if (token.isCancelled()) {
        cancelled();
        co_return;
    }
    // A newer reload owns busy by now, so the release has no effect, and neither data nor message
    // is touched.
    if (superseded()) {
        releaseBusy(owner);
        notify();
        co_return;
    }
    // One failed request discards both results, so the screen never mixes a new wallet with an old
    // partner summary. The account is read again because it may have changed during the wait;
    // records of another account are dropped.
    if (failure) {
        state_.message = referralErrorText(failure);
    } else if (services_.account.accountId && services_.account.accountId() == context->accountId) {
        // Stored with the records it was used for: loadMore sends it with the next page, and
        // submit refuses to run while it is empty.
        state_.environment = *environment;
        state_.wallet = std::move(wallet);
        state_.partner = std::move(partner);
        // Reads state_.wallet, so it has to come after the assignment.
        dropPendingCodeOnceAttributed();
    }
    releaseBusy(owner);
    notify();
}

Task<void> ReferralCenterModel::loadMore(std::string kind, CancellationToken token)
{
    if (state_.busy)
        co_return;
    const auto context = accessContext();
    if (!context)
        co_return;
    // No next cursor means the last page of rewards is already held. This check also covers the
    // dereference below, as there is no co_await in between.
    if (kind == "rewards" && (!state_.wallet || !state_.wallet->nextCursor))
        co_return;
    const std::uint64_t owner = ++operationCounter_;
    // Read but not raised: a page belongs to the listing of the current reload and does not
    // supersede it.
    const std::uint64_t generation = reloadGeneration_;
    setBusy(owner);
    notify();

    // Entries and payouts come from the same endpoint but page separately, so at most one of the
    // two cursors is set.
    std::optional<std::string> cursor;
    std::optional<std::string> payoutCursor;
    if (kind == "rewards")
        cursor = state_.wallet->nextCursor;
    else if (kind == "entries" && state_.partner)
        cursor = state_.partner->nextCursor;
    else if (kind == "payouts" && state_.partner)
        payoutCursor = state_.partner->nextPayoutCursor;

    auto api = services_.api;
    std::optional<ReferralWallet> walletPage;
    std::optional<ReferralPartnerSummary> partnerPage;
    std::exception_ptr failure;
    try {
        if (kind == "rewards") {
            auto loading = api->referralRequest<ReferralWallet>(walletPath, *context, state_.environment, std::nullopt,
                                                                cursor, std::nullopt, token);
            walletPage = co_await loading;
        } else {
            auto loading = api->referralRequest<ReferralPartnerSummary>(
                partnerSummaryPath, *context, state_.environment, std::nullopt, cursor, payoutCursor, token);
            partnerPage = co_await loading;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (token.isCancelled())
        co_return;
    // A page of a listing that a reload has since replaced belongs to nothing on screen.
    const bool current = generation == reloadGeneration_;
    if (failure) {
        if (current)
            state_.message = referralErrorText(failure);
    } else if (current && services_.account.accountId && services_.account.accountId() == context->accountId) {
        if (walletPage) {
            if (state_.wallet) {
                appendNew(state_.wallet->rewards, walletPage->rewards);
                // The page's cursor replaces the held one; when it is absent, the check at the top
                // stops further reward loads.
                state_.wallet->nextCursor = walletPage->nextCursor;
            }
        } else if (partnerPage && state_.partner) {
            auto& held = *state_.partner;
            // Only the requested list and its cursor advance. Moving both cursors after a payouts
            // page could skip entries that were never added.
            if (kind == "payouts") {
                if (held.payouts)
                    appendNew(*held.payouts, partnerPage->payouts.value_or(std::vector<ReferralPayout>{}));
                held.nextPayoutCursor = partnerPage->nextPayoutCursor;
            } else {
                if (held.entries)
                    appendNew(*held.entries, partnerPage->entries.value_or(std::vector<ReferralCommission>{}));
                held.nextCursor = partnerPage->nextCursor;
            }
        }
    }
    releaseBusy(owner);
    notify();
}

Task<void> ReferralCenterModel::submit(std::string path, ReferralRequest body, CancellationToken token)
{
    if (state_.busy)
        co_return;
    const auto context = accessContext();
    if (!context)
        co_return;
    // Empty until a reload has succeeded, so no write can go out before the environment is known.
    if (state_.environment.empty())
        co_return;
    const std::uint64_t owner = ++operationCounter_;
    setBusy(owner);
    state_.message.reset();
    notify();

    // Account and environment are stamped here from the same context the request uses; the
    // functions that build the bodies leave both unset.
    body.accountId = context->accountId;
    body.environment = state_.environment;
    std::exception_ptr failure;
    try {
        auto api = services_.api;
        auto sending = api->referralRequest<ReferralAcknowledgement>(
            path, *context, state_.environment, std::move(body), std::nullopt, std::nullopt, token);
        co_await sending;
    } catch (...) {
        // Kept until after the handler, because the reload that follows a failure too is awaited
        // below.
        failure = std::current_exception();
    }
    if (token.isCancelled())
        co_return;
    if (!failure) {
        const auto accountId = services_.account.accountId ? services_.account.accountId() : std::nullopt;
        // The account changed while the request ran: neither "saved" nor a reload would concern
        // the one now in use.
        if (accountId != context->accountId) {
            releaseBusy(owner);
            notify();
            co_return;
        }
        state_.message = referralText("saved");
    } else {
        state_.message = referralErrorText(failure);
    }
    releaseBusy(owner);
    notify();
    // reload writes a message only when it fails, so the text set above otherwise survives it.
    auto reloading = reload(token);
    co_await reloading;
}

ReferralRequest ReferralCenterModel::claimRequest() const
{
    ReferralRequest request;
    // code is always set here, even if empty, which is why claimCode may dereference it unchecked.
    request.code = text::trimmingWhitespaceAndNewlines(state_.code);
    request.method = "code";
    request.provider = services_.isDirectDownloadBuild ? "stripe" : "app_store";
    return request;
}

ReferralRequest ReferralCenterModel::partnerApplicationRequest() const
{
    ReferralRequest request;
    request.displayName = state_.name;
    request.website = state_.website;
    request.description = state_.description;
    request.email = state_.email;
    request.termsAccepted = state_.accepted;
    return request;
}

ReferralRequest ReferralCenterModel::payoutDetailsRequest() const
{
    ReferralRequest request;
    request.method = state_.paymentMethod;
    request.payee = state_.payee;
    // savePayoutDetails makes the same conversion first and stops if it fails, so this empty
    // fallback is not sent from there.
    request.country = referral::payoutCountryCode(state_.country).value_or(std::string());
    request.details = state_.paymentDetails;
    return request;
}

Task<void> ReferralCenterModel::claimCode(CancellationToken token)
{
    // submit has this check as well, but by then the focus and possibly the message would have
    // changed under the running operation.
    if (state_.busy)
        co_return;
    // Taken once, so edits to the field during the request do not affect the comparison at the
    // end.
    const ReferralRequest request = claimRequest();
    if (request.code->empty())
        co_return;
    state_.codeFocused = false;
    // Longer than any code the service hands out: refused here, as the service would.
    if (request.code->size() > referralCodeMaximumLength) {
        state_.message = referralText("referral_code_unavailable");
        notify();
        co_return;
    }
    notify();
    auto submitting = submit(claimPath, request, token);
    co_await submitting;
    if (token.isCancelled())
        co_return;
    // submit returns no result, so success is read from the wallet its reload brought in. Typing "
    // ab12 " sends "ab12"; an attribution of "AB12" equals its upper-case form, and the pending
    // code is removed.
    const auto attributed =
        state_.wallet && state_.wallet->attribution ? std::optional(state_.wallet->attribution->code) : std::nullopt;
    if (attributed && *attributed == text::uppercased(*request.code))
        removePendingReferral(defaults());
}

void ReferralCenterModel::dropPendingCodeOnceAttributed()
{
    // A run that ended between the claim and the removal of its code finds the claim recorded here.
    if (!state_.wallet || !state_.wallet->attribution)
        return;
    // A pending code that differs from the attributed one is kept.
    const auto pending = pendingReferralCode(defaults(), Clocks::shared().wallNow());
    if (pending && *pending == text::uppercased(state_.wallet->attribution->code))
        removePendingReferral(defaults());
}

Task<void> ReferralCenterModel::submitPartnerApplication(CancellationToken token)
{
    auto submitting = submit(applyPath, partnerApplicationRequest(), token);
    co_await submitting;
}

Task<void> ReferralCenterModel::savePayoutDetails(CancellationToken token)
{
    // No country code the service could take: nothing is sent.
    if (!referral::payoutCountryCode(state_.country))
        co_return;
    auto submitting = submit(payoutDetailsPath, payoutDetailsRequest(), token);
    co_await submitting;
}

void ReferralCenterModel::copyToPasteboard(const std::string& text)
{
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        // fromStdString reads the bytes as UTF-8.
        clipboard->setText(QString::fromStdString(text));
    }
    state_.message = referralText("copied");
    notify();
}

} // namespace korvel
