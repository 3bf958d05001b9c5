#include "app/copy/AppCopy.h"
#include "app/views/locations/ExitAddressPanelPresentation.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using A = ExitAddressAction;
using S = DedicatedIPAssignmentState;

DedicatedIPStatus dedicatedStatus(S state)
{
    DedicatedIPStatus status;
    status.schemaVersion = 2;
    status.feature = "dedicated_ip";
    status.state = state;
    if (state == S::active || state == S::provisioning)
        status.assignment = DedicatedIPAssignmentSummary{VPNRegionCode::london, "London", "GB"};
    return status;
}

TEST(ExitAddressPanels, DedicatedActionsFollowTheStateAndEgress)
{
    struct Case {
        const char* name;
        std::optional<S> state;
        std::optional<DedicatedIPOperationNotice> notice;
        DedicatedIPEgressMode egress;
        bool usable;
        std::vector<A> actions;
    } cases[] = {
        {"no status", std::nullopt, std::nullopt, DedicatedIPEgressMode::shared, false, {}},
        {"not entitled", S::notEntitled, std::nullopt, DedicatedIPEgressMode::shared, false, {}},
        {"unassigned", S::unassigned, std::nullopt, DedicatedIPEgressMode::shared, false, {A::claimDedicatedIP}},
        {"provisioning", S::provisioning, std::nullopt, DedicatedIPEgressMode::dedicated, false, {A::useShared}},
        {"active, shared egress",
         S::active,
         std::nullopt,
         DedicatedIPEgressMode::shared,
         true,
         {A::useDedicatedIP, A::rotateDedicatedIPCredential, A::revokeDedicatedIPCredential}},
        {"active, in use",
         S::active,
         std::nullopt,
         DedicatedIPEgressMode::dedicated,
         true,
         {A::switchToShared, A::rotateDedicatedIPCredential, A::revokeDedicatedIPCredential}},
        {"recovery pending without status",
         std::nullopt,
         DedicatedIPOperationNotice::recoveryPending,
         DedicatedIPEgressMode::shared,
         false,
         {A::recoverDedicatedIPCredential}},
        {"releasing", S::releasing, std::nullopt, DedicatedIPEgressMode::shared, false, {}},
    };
    for (const auto& c : cases) {
        DedicatedIPPanelInputs in;
        if (c.state)
            in.status = dedicatedStatus(*c.state);
        in.notice = c.notice;
        in.egressMode = c.egress;
        in.mayUseDedicatedEgress = c.usable;
        in.hasAcceptedPrivacyDisclosure = true;
        EXPECT_EQ(dedicatedIPPanelPresentation(in).actions, c.actions) << c.name;
        EXPECT_FALSE(dedicatedIPPanelPresentation(in).disclosureText) << c.name;
    }
}

// Before its privacy disclosure is accepted, an active address is offered only with the disclosure beside it.
TEST(ExitAddressPanels, DedicatedUseWaitsForThePrivacyDisclosure)
{
    DedicatedIPPanelInputs in;
    in.status = dedicatedStatus(S::active);
    in.mayUseDedicatedEgress = true;
    in.language = AppLanguage::simplifiedChinese;
    auto panel = dedicatedIPPanelPresentation(in);
    EXPECT_EQ(panel.actions, (std::vector{A::acceptDedicatedIPPrivacyAndUse, A::rotateDedicatedIPCredential,
                                          A::revokeDedicatedIPCredential}));
    EXPECT_EQ(panel.disclosureText,
              std::string(AppCopy::forLanguage(AppLanguage::simplifiedChinese).dedicatedIPPrivacyDisclosure));
    EXPECT_EQ(exitAddressActionIdentifier(A::acceptDedicatedIPPrivacyAndUse, true), "dedicated-ip-accept-and-use");

    // Not usable now: neither the disclosure nor the choice.
    in.mayUseDedicatedEgress = false;
    panel = dedicatedIPPanelPresentation(in);
    EXPECT_FALSE(panel.disclosureText);
    EXPECT_EQ(panel.actions, (std::vector{A::rotateDedicatedIPCredential, A::revokeDedicatedIPCredential}));
}

TEST(ExitAddressPanels, DedicatedTextsAndTheUseSharedButton)
{
    const auto& ja = AppCopy::forLanguage(AppLanguage::japanese);
    DedicatedIPPanelInputs in;
    in.status = dedicatedStatus(S::provisioning);
    in.notice = DedicatedIPOperationNotice::claimFailed;
    in.isLoading = true;
    in.language = AppLanguage::japanese;
    const auto panel = dedicatedIPPanelPresentation(in);
    EXPECT_EQ(panel.title, ja.dedicatedIPTitle);
    EXPECT_EQ(panel.stateText, ja.dedicatedIPProvisioning);
    EXPECT_EQ(panel.noticeText, std::string(ja.dedicatedIPClaimFailedNotice));
    EXPECT_EQ(panel.addressLine, std::string("ロンドン"));
    EXPECT_FALSE(panel.actionsEnabled);
    EXPECT_EQ(exitAddressActionIdentifier(A::useShared, true), "dedicated-ip-use-shared");
    EXPECT_EQ(exitAddressActionTitle(A::useShared, AppLanguage::english), "Use a shared location");
    // The way back from the address in use is an action of its own.
    EXPECT_EQ(exitAddressActionIdentifier(A::switchToShared, true), "dedicated-ip-switch-to-shared");
    EXPECT_EQ(exitAddressActionTitle(A::switchToShared, AppLanguage::english), "Use a shared location");
}

TEST(ExitAddressPanels, PrivateOffersItsUseOnlyWhenUsable)
{
    PrivateIPPanelInputs in;
    EXPECT_TRUE(privateIPPanelPresentation(in).actions.empty());
    EXPECT_EQ(privateIPPanelPresentation(in).stateText,
              AppCopy::forLanguage(AppLanguage::english).privateIPUnavailable);
    in.mayUsePrivateEgress = true;
    in.status = PrivateIPStatus{};
    in.status->assignment = PrivateIPAssignment{std::string("203.0.113.7"), std::nullopt, VPNRegionCode::tokyo};
    auto panel = privateIPPanelPresentation(in);
    EXPECT_EQ(panel.actions, std::vector{A::usePrivateIP});
    EXPECT_EQ(panel.addressLine, std::string("Tokyo · 203.0.113.7"));
    in.egressMode = DedicatedIPEgressMode::privateIP;
    EXPECT_EQ(privateIPPanelPresentation(in).actions, std::vector{A::useShared});
    in.notice = PrivateIPOperationNotice::locationUnavailable;
    EXPECT_EQ(privateIPPanelPresentation(in).noticeText,
              std::string(AppCopy::forLanguage(AppLanguage::english).privateIPLocationUnavailableNotice));
}

} // namespace
} // namespace korvel
