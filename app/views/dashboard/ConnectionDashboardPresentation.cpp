/*
 * Turns one snapshot of the screen's inputs into the texts, symbols, colours and flags that
 * ConnectionDashboardView::heroInputs hands to the hero. The make functions copy what is needed
 * into a plain value, and the const methods then derive their answers from it without touching the
 * backend. showsConnectionUnavailable is the shared gate: most methods ask it first and fall back
 * to the connection state's kind when it is false. The label, icon and enabled flag of the button
 * come from separate methods, so a change to one case usually has to be made in several of them.
 */
#include "app/views/dashboard/ConnectionDashboardPresentation.h"

#include "app/style/PremiumPalette.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "platform/text/Text.h"

namespace korvel {

using Kind = ConnectionState::Kind;

ConnectionDashboardPresentation ConnectionDashboardPresentation::make(const ConnectionDashboardInputs& inputs)
{
    return make(inputs, AppCopy::current());
}

ConnectionDashboardPresentation ConnectionDashboardPresentation::make(const ConnectionDashboardInputs& inputs,
                                                                      const AppCopy& copy)
{
    ConnectionDashboardPresentation p;
    p.copy = copy;
    p.state = inputs.state;
    // The active region wins over the stored selection, so the place shown stays that of the
    // running tunnel even if another region is selected meanwhile.
    p.selectedRegion = inputs.displayedRegion();
    // The egress test counts only while the store itself does not block connecting.
    p.connectionUnavailable = inputs.isConnectionActionBlocked || !inputs.isSelectedEgressUsable;
    p.regionCatalogState = inputs.regionCatalogState;
    p.connectionCatalogRefreshing = inputs.isRegionCatalogRefreshing;
    p.connectionCatalogRetryAvailable = inputs.needsRegionCatalogRecovery;
    p.restrictedNetworkClaimsAvailable =
        claimAvailable(inputs.clientExperience, &CustomerClaimEvidence::restrictedNetwork);
    return p;
}

// The && chain runs left to right, so neither optional is dereferenced while empty; a missing
// document or missing evidence counts as not available. The member pointer picks the item, which
// lets the dashboard view use the same test for its no-log claim.
bool claimAvailable(const std::optional<CustomerExperience>& experience,
                    CustomerClaimEvidenceItem CustomerClaimEvidence::*item)
{
    return experience && experience->claimEvidence && !((*experience->claimEvidence).*item).releaseBlocked;
}

bool ConnectionDashboardPresentation::showsConnectionUnavailable() const
{
    // Without the idle test, a store that blocks connecting while the tunnel is up would replace
    // the connected display, and the button would lose its disconnect title.
    return connectionUnavailable && state.isIdle();
}

bool ConnectionDashboardPresentation::offersRouteRecovery() const
{
    if (!showsConnectionUnavailable())
        return false;
    return regionCatalogState == RegionCatalogState::confirmedEmpty ||
           regionCatalogState == RegionCatalogState::failed || connectionCatalogRefreshing ||
           connectionCatalogRetryAvailable;
}

std::string ConnectionDashboardPresentation::statusText() const
{
    if (showsConnectionUnavailable()) {
        // Only a confirmed empty catalogue gets its own title; a failed one still reads as
        // preparing, though its button offers a retry.
        if (regionCatalogState == RegionCatalogState::confirmedEmpty)
            return std::string(copy.connectionRoutesUnavailableTitle);
        return std::string(copy.connectionPreparingTitle);
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind; the return after it covers a value outside the enum.
    switch (state.kind) {
    case Kind::paused:
        return std::string(copy.pausedUntil) + " " + pausedUntilTimeText(state.pausedUntil);
    case Kind::error:
        return std::string(copy.connectionNeedsAttention);
    case Kind::disconnected:
        return std::string(copy.ready);
    case Kind::connecting:
        return std::string(copy.connecting);
    case Kind::connected:
        return std::string(copy.protectedState);
    case Kind::disconnecting:
        return std::string(copy.disconnecting);
    }
    return {};
}

std::string ConnectionDashboardPresentation::statusIconName() const
{
    if (showsConnectionUnavailable()) {
        // A refresh changes the symbol only for a confirmed empty catalogue; in the other
        // unavailable cases the clock stays.
        if (regionCatalogState == RegionCatalogState::confirmedEmpty)
            return connectionCatalogRefreshing ? "arrow.clockwise.circle.fill" : "wifi.exclamationmark";
        return "clock.badge.checkmark.fill";
    }
    switch (state.kind) {
    case Kind::paused:
        return "pause.circle.fill";
    case Kind::error:
        return "exclamationmark.circle.fill";
    case Kind::disconnected:
        return "circle.dashed";
    case Kind::connecting:
    case Kind::disconnecting:
        return "arrow.triangle.2.circlepath.circle.fill";
    case Kind::connected:
        return "checkmark.circle.fill";
    }
    return {};
}

platform::Color ConnectionDashboardPresentation::statusColor() const
{
    if (showsConnectionUnavailable())
        return PremiumPalette::warning;
    switch (state.kind) {
    case Kind::paused:
        return PremiumPalette::warning;
    case Kind::error:
        return PremiumPalette::danger;
    case Kind::disconnected:
    case Kind::disconnecting:
        return PremiumPalette::inkMuted;
    case Kind::connecting:
        return PremiumPalette::brand;
    case Kind::connected:
        return PremiumPalette::success;
    }
    return PremiumPalette::inkMuted;
}

std::string ConnectionDashboardPresentation::buttonTitle() const
{
    if (showsConnectionUnavailable()) {
        // For example, a failed catalogue with no fetch running gives the retry title, and the
        // same catalogue during a fetch gives the refreshing title.
        if (offersRouteRecovery())
            return std::string(connectionCatalogRefreshing ? copy.connectionRoutesRefreshingAction
                                                           : copy.connectionRoutesRetryAction);
        return std::string(copy.connectionPreparingAction);
    }
    switch (state.kind) {
    case Kind::paused:
    case Kind::error:
    case Kind::disconnected:
        return std::string(copy.connect);
    case Kind::connecting:
        return std::string(copy.connecting);
    case Kind::connected:
        return std::string(copy.disconnect);
    case Kind::disconnecting:
        return std::string(copy.disconnecting);
    }
    return {};
}

std::string ConnectionDashboardPresentation::buttonIconName() const
{
    return offersRouteRecovery() ? "arrow.clockwise" : "power";
}

std::string ConnectionDashboardPresentation::hint() const
{
    if (showsConnectionUnavailable()) {
        if (offersRouteRecovery() && regionCatalogState == RegionCatalogState::confirmedEmpty)
            return std::string(copy.connectionRoutesUnavailableHint);
        return std::string(copy.connectionPreparingHint);
    }
    switch (state.kind) {
    case Kind::paused:
        return std::string(copy.pauseHint);
    case Kind::error:
        // The failure text comes from the state itself, asked for in the language of this copy,
        // not from a fixed string.
        return state.messageInLanguageOf(copy);
    case Kind::disconnected:
    case Kind::connecting:
    case Kind::connected:
    case Kind::disconnecting:
        break;
    }
    // Reached by the four kinds that break above. The fuller hint needs the restricted-network
    // claim; without it the plain ready text is used. For these kinds statusHintVisible is false.
    return std::string(restrictedNetworkClaimsAvailable ? copy.humanHint : copy.ready);
}

bool ConnectionDashboardPresentation::statusHintVisible() const
{
    if (showsConnectionUnavailable())
        return true;
    return state.kind == Kind::paused || state.kind == Kind::error;
}

bool ConnectionDashboardPresentation::usesCompactPrimaryAction() const
{
    return showsConnectionUnavailable() || state.kind == Kind::error;
}

bool ConnectionDashboardPresentation::isProtected() const
{
    return !showsConnectionUnavailable() && state.kind == Kind::connected;
}

bool ConnectionDashboardPresentation::isTransitioning() const
{
    // While unavailable nothing is connecting, so the only activity to show is a running catalogue
    // fetch.
    if (showsConnectionUnavailable())
        return connectionCatalogRefreshing;
    return state.kind == Kind::connecting || state.kind == Kind::disconnecting;
}

std::string ConnectionDashboardPresentation::location() const
{
    return localizedPlaceTitle(selectedRegion);
}

// While unavailable the button can only fetch the catalogue again, so the retry flag decides, not
// the title: a refresh with that flag false shows the refreshing title on a disabled button.
// Otherwise a connecting or disconnecting tunnel disables it, and a command in flight disables it
// in every case.
bool ConnectionDashboardPresentation::primaryActionEnabled(bool commandInFlight) const
{
    if (showsConnectionUnavailable())
        return connectionCatalogRetryAvailable && !commandInFlight;
    switch (state.kind) {
    case Kind::connecting:
    case Kind::disconnecting:
        return false;
    case Kind::paused:
    case Kind::error:
    case Kind::disconnected:
    case Kind::connected:
        break;
    }
    return !commandInFlight;
}

std::string pausedUntilTimeText(Date date)
{
    const AppLanguage language = appLanguage::current();
    // Languages other than simplified Chinese and English take the Japanese locale, so a newly
    // added language needs its own branch here.
    const char* locale = language == AppLanguage::simplifiedChinese ? "zh-Hans"
                         : language == AppLanguage::english         ? "en"
                                                                    : "ja";
    return text::shortTime(date, locale);
}

} // namespace korvel
