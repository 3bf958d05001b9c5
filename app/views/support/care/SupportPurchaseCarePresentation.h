#pragma once

#include "platform/url/URL.h"
#include "shared/models/RawValueEnum.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct SupportCenterInputs;

// Where the account's access was bought.
enum class SupportPurchaseCareSource { appStore, web, manual, trial, unknown };

template <> struct RawValues<SupportPurchaseCareSource> {
    static constexpr std::string_view typeName = "SupportPurchaseCareSource";
    static constexpr std::pair<SupportPurchaseCareSource, std::string_view> cases[] = {
        {SupportPurchaseCareSource::appStore, "app_store"}, {SupportPurchaseCareSource::web, "stripe"},
        {SupportPurchaseCareSource::manual, "manual"},      {SupportPurchaseCareSource::trial, "trial"},
        {SupportPurchaseCareSource::unknown, "unknown"},
    };
};

// Where a refund is asked for.
enum class SupportPurchaseCareRefundChannel { appStore, web, neutral };

template <> struct RawValues<SupportPurchaseCareRefundChannel> {
    static constexpr std::string_view typeName = "SupportPurchaseCareRefundChannel";
    static constexpr std::pair<SupportPurchaseCareRefundChannel, std::string_view> cases[] = {
        {SupportPurchaseCareRefundChannel::appStore, "app_store"},
        {SupportPurchaseCareRefundChannel::web, "stripe"},
        {SupportPurchaseCareRefundChannel::neutral, "neutral"},
    };
};

enum class SupportPurchaseCareActionKind {
    manageAppleSubscription,
    contactSupport,
    requestAppleRefund,
    viewWebRefundOptions,
    viewRefundGuidance,
    viewTerms,
};

template <> struct RawValues<SupportPurchaseCareActionKind> {
    static constexpr std::string_view typeName = "SupportPurchaseCareActionKind";
    static constexpr std::pair<SupportPurchaseCareActionKind, std::string_view> cases[] = {
        {SupportPurchaseCareActionKind::manageAppleSubscription, "manageAppleSubscription"},
        {SupportPurchaseCareActionKind::contactSupport, "contactSupport"},
        {SupportPurchaseCareActionKind::requestAppleRefund, "requestAppleRefund"},
        {SupportPurchaseCareActionKind::viewWebRefundOptions, "viewWebRefundOptions"},
        {SupportPurchaseCareActionKind::viewRefundGuidance, "viewRefundGuidance"},
        {SupportPurchaseCareActionKind::viewTerms, "viewTerms"},
    };
};

// Trims and lower-cases the raw source; an unknown word or none gives unknown.
SupportPurchaseCareSource supportPurchaseCareSource(const std::optional<std::string>& entitlementSource);
// The reported refund source wins; an unknown word or none falls back to the purchase source's own channel.
SupportPurchaseCareRefundChannel supportPurchaseCareRefundChannel(const std::optional<std::string>& refundSource,
                                                                  SupportPurchaseCareSource entitlementSource);

// One link of the guidance. No destination only when a page of the web site could not be formed.
struct SupportPurchaseCareAction {
    SupportPurchaseCareActionKind kind{};
    std::string label;
    std::optional<platform::URL> destination;
    std::string systemImage;
    bool operator==(const SupportPurchaseCareAction&) const = default;
};

// The guidance texts in one language.
struct SupportPurchaseCareCopy {
    std::string title;
    std::string body;
    std::string manageAppleSubscription;
    std::string contactSupport;
    std::string requestAppleRefund;
    std::string webRefundOptions;
    std::string refundGuidance;
    std::string termsOfService;

    // The language by the code's prefix ("zh", then "ja", else English).
    static SupportPurchaseCareCopy make(std::string_view languageCode, SupportPurchaseCareSource source,
                                        SupportPurchaseCareRefundChannel refundChannel);
    // The source sentence, one ASCII space, the refund-channel sentence.
    static std::string simplifiedChineseBody(SupportPurchaseCareSource source,
                                             SupportPurchaseCareRefundChannel channel);
    static std::string japaneseBody(SupportPurchaseCareSource source, SupportPurchaseCareRefundChannel channel);
    static std::string englishBody(SupportPurchaseCareSource source, SupportPurchaseCareRefundChannel channel);
};

// Where the account's access is managed and refunded, with its three links. Values only; built afresh.
struct SupportPurchaseCarePresentation {
    SupportPurchaseCareSource entitlementSource{};
    SupportPurchaseCareRefundChannel refundChannel{};
    SupportPurchaseCareCopy copy;
    SupportPurchaseCareAction managementAction;
    SupportPurchaseCareAction refundAction;
    SupportPurchaseCareAction termsAction;

    // From the store's entitlement, service status and experience document, in the language in force.
    static SupportPurchaseCarePresentation make(const SupportCenterInputs& inputs);
};

} // namespace korvel
