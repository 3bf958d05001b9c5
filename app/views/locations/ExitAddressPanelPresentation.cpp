/*
 * Turns a snapshot of status, notice, egress mode and permissions into the texts and buttons of
 * one exit-address card. The two panel builders read only their inputs and the copy table for the
 * input language, so equal inputs give equal panels. Actions are appended in the order their
 * buttons appear, and the card draws them in that order. The last two functions then give each
 * action its button title and its accessibility identifier, so a new action needs a place in a
 * builder and in both of these.
 */
#include "app/views/locations/ExitAddressPanelPresentation.h"

#include "app/copy/AppCopy.h"
#include "app/views/locations/LocationPlaceNames.h"

namespace korvel {

namespace {

// The switch has no default, so a compiler can warn when a state is added. The releasing text
// after it also covers a value outside the enum, so the function returns on every path.
std::string_view dedicatedStateText(DedicatedIPAssignmentState state, const AppCopy& copy)
{
    switch (state) {
    case DedicatedIPAssignmentState::notEntitled:
        return copy.dedicatedIPNotEntitled;
    case DedicatedIPAssignmentState::unassigned:
        return copy.dedicatedIPUnassigned;
    case DedicatedIPAssignmentState::provisioning:
        return copy.dedicatedIPProvisioning;
    case DedicatedIPAssignmentState::active:
        return copy.dedicatedIPActive;
    case DedicatedIPAssignmentState::suspended:
        return copy.dedicatedIPSuspended;
    case DedicatedIPAssignmentState::releasing:
        break;
    }
    return copy.dedicatedIPReleasing;
}

// Built like dedicatedStateText: the last notice breaks out, and its text doubles as the fallback.
std::string_view dedicatedNoticeText(DedicatedIPOperationNotice notice, const AppCopy& copy)
{
    switch (notice) {
    case DedicatedIPOperationNotice::assignmentRequested:
        return copy.dedicatedIPAssignmentRequestedNotice;
    case DedicatedIPOperationNotice::refreshFailed:
        return copy.dedicatedIPRefreshFailedNotice;
    case DedicatedIPOperationNotice::recoveryPending:
        return copy.dedicatedIPRecoveryPendingNotice;
    case DedicatedIPOperationNotice::claimFailed:
        return copy.dedicatedIPClaimFailedNotice;
    case DedicatedIPOperationNotice::locationUnavailable:
        return copy.dedicatedIPLocationUnavailableNotice;
    case DedicatedIPOperationNotice::privacyAcceptanceRequired:
        break;
    }
    return copy.dedicatedIPPrivacyRequiredNotice;
}

// Gives the city alone when the address is absent or empty, so no dangling separator is shown.
std::string addressLine(VPNRegionCode region, const std::optional<std::string>& ipv4, AppLanguage language)
{
    std::string line(localizedCityName(region, locationNameLanguage(language)));
    if (ipv4 && !ipv4->empty())
        line += " · " + *ipv4;
    return line;
}

} // namespace

ExitAddressPanelPresentation dedicatedIPPanelPresentation(const DedicatedIPPanelInputs& in)
{
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    ExitAddressPanelPresentation panel;
    panel.title = std::string(copy.dedicatedIPTitle);
    // A missing status counts as notEntitled, so before a status exists the card offers no action
    // drawn from the state.
    const auto state = in.status ? in.status->state : DedicatedIPAssignmentState::notEntitled;
    panel.stateText = std::string(dedicatedStateText(state, copy));
    if (in.status && in.status->assignment) {
        // The region comes from the assignment but the address from the delivery, so an assignment
        // without a delivery shows only its city.
        const auto ipv4 = in.status->delivery ? in.status->delivery->ipv4 : std::nullopt;
        panel.addressLine = addressLine(in.status->assignment->region, ipv4, in.language);
    }
    if (in.notice)
        panel.noticeText = std::string(dedicatedNoticeText(*in.notice, copy));
    using A = ExitAddressAction;
    switch (state) {
    case DedicatedIPAssignmentState::unassigned:
        panel.actions.push_back(A::claimDedicatedIP);
        break;
    case DedicatedIPAssignmentState::provisioning:
        panel.actions.push_back(A::useShared);
        break;
    case DedicatedIPAssignmentState::active:
        // At most one way into the dedicated exit is offered. An active address in shared mode,
        // allowed but with the disclosure not yet accepted, gives the disclosure text and the
        // actions accept-and-use, rotate, revoke, in that order.
        if (in.egressMode != DedicatedIPEgressMode::dedicated && in.mayUseDedicatedEgress) {
            if (in.hasAcceptedPrivacyDisclosure) {
                panel.actions.push_back(A::useDedicatedIP);
            } else {
                panel.disclosureText = std::string(copy.dedicatedIPPrivacyDisclosure);
                panel.actions.push_back(A::acceptDedicatedIPPrivacyAndUse);
            }
        }
        // Leaving does not depend on mayUseDedicatedEgress, so a person whose permission has ended
        // can still go back to a shared location.
        if (in.egressMode == DedicatedIPEgressMode::dedicated)
            panel.actions.push_back(A::switchToShared);
        panel.actions.push_back(A::rotateDedicatedIPCredential);
        panel.actions.push_back(A::revokeDedicatedIPCredential);
        break;
    case DedicatedIPAssignmentState::notEntitled:
    case DedicatedIPAssignmentState::suspended:
    case DedicatedIPAssignmentState::releasing:
        break;
    }
    // Recovery follows the notice and not the state, so it is appended last in any state. An empty
    // optional compares unequal here and needs no check of its own.
    if (in.notice == DedicatedIPOperationNotice::recoveryPending)
        panel.actions.push_back(A::recoverDedicatedIPCredential);
    // Loading disables the actions but keeps them in the list, so the card sees the same set and
    // does not rebuild its buttons.
    panel.actionsEnabled = !in.isLoading;
    return panel;
}

ExitAddressPanelPresentation privateIPPanelPresentation(const PrivateIPPanelInputs& in)
{
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    ExitAddressPanelPresentation panel;
    panel.title = std::string(copy.privateIPTitle);
    // The state text follows the permission alone, so an assigned address can be listed while the
    // text says it is unavailable.
    panel.stateText = std::string(in.mayUsePrivateEgress ? copy.privateIPReady : copy.privateIPUnavailable);
    if (in.status && in.status->assignment)
        panel.addressLine = addressLine(in.status->assignment->region, in.status->assignment->ipv4, in.language);
    if (in.notice) {
        panel.noticeText =
            std::string(in.notice == PrivateIPOperationNotice::refreshFailed ? copy.privateIPRefreshFailedNotice
                                                                             : copy.privateIPLocationUnavailableNotice);
    }
    // The selected mode is tested before the permission, so the way back to the shared exit stays
    // when private use is no longer allowed. At most one action results.
    if (in.egressMode == DedicatedIPEgressMode::privateIP)
        panel.actions.push_back(ExitAddressAction::useShared);
    else if (in.mayUsePrivateEgress)
        panel.actions.push_back(ExitAddressAction::usePrivateIP);
    panel.actionsEnabled = !in.isLoading;
    return panel;
}

std::string exitAddressActionTitle(ExitAddressAction action, AppLanguage language)
{
    const AppCopy& copy = AppCopy::forLanguage(language);
    switch (action) {
    case ExitAddressAction::claimDedicatedIP:
        return std::string(copy.dedicatedIPClaimAction);
    case ExitAddressAction::useDedicatedIP:
        return std::string(copy.dedicatedIPUseAction);
    case ExitAddressAction::acceptDedicatedIPPrivacyAndUse:
        return std::string(copy.dedicatedIPAcceptAndUseAction);
    case ExitAddressAction::rotateDedicatedIPCredential:
        return std::string(copy.dedicatedIPRotateAction);
    case ExitAddressAction::revokeDedicatedIPCredential:
        return std::string(copy.dedicatedIPRevokeAction);
    case ExitAddressAction::recoverDedicatedIPCredential:
        return std::string(copy.dedicatedIPRecoverAction);
    case ExitAddressAction::usePrivateIP:
        return std::string(copy.privateIPUseAction);
    // Both shared actions carry one title; they differ in what the dedicated panel does after the
    // switch.
    case ExitAddressAction::useShared:
    case ExitAddressAction::switchToShared:
        break;
    }
    return std::string(copy.exitUseSharedAction);
}

// Unlike the titles, the identifiers keep the two shared actions apart, and the prefix separates
// the panels: useShared is "private-ip-use-shared" in one and "dedicated-ip-use-shared" in the
// other.
std::string exitAddressActionIdentifier(ExitAddressAction action, bool inDedicatedPanel)
{
    const std::string prefix = inDedicatedPanel ? "dedicated-ip-" : "private-ip-";
    switch (action) {
    case ExitAddressAction::claimDedicatedIP:
        return prefix + "claim";
    case ExitAddressAction::useDedicatedIP:
        return prefix + "use-dedicated";
    case ExitAddressAction::acceptDedicatedIPPrivacyAndUse:
        return prefix + "accept-and-use";
    case ExitAddressAction::rotateDedicatedIPCredential:
        return prefix + "rotate";
    case ExitAddressAction::revokeDedicatedIPCredential:
        return prefix + "revoke";
    case ExitAddressAction::recoverDedicatedIPCredential:
        return prefix + "recover";
    case ExitAddressAction::usePrivateIP:
        return prefix + "use-private";
    case ExitAddressAction::switchToShared:
        return prefix + "switch-to-shared";
    case ExitAddressAction::useShared:
        break;
    }
    return prefix + "use-shared";
}

} // namespace korvel
