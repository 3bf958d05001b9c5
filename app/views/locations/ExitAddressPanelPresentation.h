#pragma once

#include "app/copy/AppLanguage.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/credentials/DedicatedIPOperationNotice.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/PrivateIPOperationNotice.h"
#include "shared/models/PrivateIPStatus.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// What the dedicated-IP and private-IP panels of the locations page show and offer, from the store's values.
enum class ExitAddressAction {
    claimDedicatedIP,
    useDedicatedIP,
    // Accepts the dedicated-IP privacy disclosure, then uses the dedicated exit.
    acceptDedicatedIPPrivacyAndUse,
    rotateDedicatedIPCredential,
    revokeDedicatedIPCredential,
    recoverDedicatedIPCredential,
    usePrivateIP,
    // A shared location instead of the address being prepared; the connect page follows.
    useShared,
    // Back from the dedicated exit in use to a shared location, on the page it is asked on.
    switchToShared,
};

struct ExitAddressPanelPresentation {
    std::string title;
    std::string stateText;
    // The assigned region (and address, when known), in the interface language.
    std::optional<std::string> addressLine;
    std::optional<std::string> noticeText;
    // The privacy disclosure a person accepts before the dedicated exit is used.
    std::optional<std::string> disclosureText;
    std::vector<ExitAddressAction> actions;
    // Off while the store works on this address.
    bool actionsEnabled = true;
};

struct DedicatedIPPanelInputs {
    std::optional<DedicatedIPStatus> status;
    std::optional<DedicatedIPOperationNotice> notice;
    bool isLoading = false;
    DedicatedIPEgressMode egressMode = DedicatedIPEgressMode::shared;
    bool mayUseDedicatedEgress = false;
    bool hasAcceptedPrivacyDisclosure = false;
    AppLanguage language = AppLanguage::english;
};
ExitAddressPanelPresentation dedicatedIPPanelPresentation(const DedicatedIPPanelInputs& in);

struct PrivateIPPanelInputs {
    std::optional<PrivateIPStatus> status;
    std::optional<PrivateIPOperationNotice> notice;
    bool isLoading = false;
    DedicatedIPEgressMode egressMode = DedicatedIPEgressMode::shared;
    bool mayUsePrivateEgress = false;
    AppLanguage language = AppLanguage::english;
};
ExitAddressPanelPresentation privateIPPanelPresentation(const PrivateIPPanelInputs& in);

// The button title of an action.
std::string exitAddressActionTitle(ExitAddressAction action, AppLanguage language);
// The accessibility identifier of an action's button ("dedicated-ip-use-shared" for the shared exit while a
// dedicated address is prepared).
std::string exitAddressActionIdentifier(ExitAddressAction action, bool inDedicatedPanel);

} // namespace korvel
