/*
 * Builds the purchase guidance as plain values: the raw source words become a purchase source and
 * a refund channel, these pick the texts, and texts and links together make the three actions. The
 * order matters, since the channel falls back on the source and the action labels are taken from
 * the finished texts. One language code serves both the texts and the web pages, so a reader is
 * not sent from Japanese guidance to an English page. Absent input never fails here; it ends in
 * the unknown source or the neutral channel.
 */
#include "app/views/support/care/SupportPurchaseCarePresentation.h"

#include "app/copy/AppLanguage.h"
#include "app/copy/AppTexts.h"
#include "app/copy/PurchaseCareCopy.h"
#include "app/copy/ServiceWebsite.h"
#include "app/views/support/SupportCenterBackend.h"
#include "app/views/support/care/SupportWebPageLinks.h"
#include "platform/text/Text.h"

namespace korvel {

namespace {

using Source = SupportPurchaseCareSource;
using Channel = SupportPurchaseCareRefundChannel;
using Kind = SupportPurchaseCareActionKind;

enum class CareLanguage { simplifiedChinese, english, japanese };

// Reuses the web pages' language rule instead of testing prefixes again, so texts and links cannot
// drift apart. For example "ja-JP" gives japanese, "zh-Hant" gives simplifiedChinese because only
// the prefix counts, and "fr" gives english.
CareLanguage careLanguage(std::string_view languageCode)
{
    const std::string_view segment = makerWebLanguageSegment(languageCode);
    if (segment == "zh")
        return CareLanguage::simplifiedChinese;
    if (segment == "ja")
        return CareLanguage::japanese;
    return CareLanguage::english;
}

// None stays none, while a blank string becomes an empty one; neither matches a source word later.
// " Stripe\n" becomes "stripe".
std::optional<std::string> normalized(const std::optional<std::string>& raw)
{
    if (!raw)
        return std::nullopt;
    return text::lowercased(text::trimmingWhitespaceAndNewlines(*raw));
}

AppLanguage appLanguageOf(CareLanguage language)
{
    // There is no default label, so a compiler that checks enum switches can point here when a
    // language is added. English shares the final return, which also covers a value outside the
    // enum.
    switch (language) {
    case CareLanguage::simplifiedChinese:
        return AppLanguage::simplifiedChinese;
    case CareLanguage::japanese:
        return AppLanguage::japanese;
    case CareLanguage::english:
        break;
    }
    return AppLanguage::english;
}

const PurchaseCareCopy& textsIn(CareLanguage language)
{
    return PurchaseCareCopy::forLanguage(appLanguageOf(language));
}

// Returns a view rather than a string; make copies it into the title at once.
std::string_view titleText(Source source, const PurchaseCareCopy& texts)
{
    switch (source) {
    case Source::appStore:
        return texts.titleAppStore;
    case Source::web:
        return texts.titleWeb;
    case Source::manual:
        return texts.titleManual;
    case Source::trial:
        return texts.titleTrial;
    case Source::unknown:
        break;
    }
    return texts.titleUnknown;
}

// Returns an owned string because the web sentence is put together at run time. If the site's root
// has no host, the name is filled in as empty text.
std::string sourceSentence(Source source, CareLanguage language)
{
    const PurchaseCareCopy& texts = textsIn(language);
    switch (source) {
    case Source::appStore:
        return std::string(texts.sourceAppStore);
    case Source::web:
        // The web source names the site the plan is billed on.
        return AppTexts::filled(texts.sourceWeb, serviceWebsiteRoot().host().value_or(""));
    case Source::manual:
        return std::string(texts.sourceManual);
    case Source::trial:
        return std::string(texts.sourceTrial);
    case Source::unknown:
        break;
    }
    return std::string(texts.sourceUnknown);
}

std::string channelSentence(Channel channel, CareLanguage language)
{
    const PurchaseCareCopy& texts = textsIn(language);
    switch (channel) {
    case Channel::appStore:
        return std::string(texts.channelAppStore);
    case Channel::web:
        return std::string(texts.channelWeb);
    case Channel::neutral:
        break;
    }
    return std::string(texts.channelNeutral);
}

std::string joinedBody(Source source, Channel channel, CareLanguage language)
{
    return sourceSentence(source, language) + " " + channelSentence(channel, language);
}

} // namespace

// The words are spelled out here as well as in the header's RawValues table, so both must change
// together. The word "unknown" needs no test of its own, as it reaches the last return like any
// unrecognized word.
SupportPurchaseCareSource supportPurchaseCareSource(const std::optional<std::string>& entitlementSource)
{
    const auto value = normalized(entitlementSource);
    if (!value)
        return Source::unknown;
    if (*value == "app_store")
        return Source::appStore;
    if (*value == "stripe")
        return Source::web;
    if (*value == "manual")
        return Source::manual;
    if (*value == "trial")
        return Source::trial;
    return Source::unknown;
}

SupportPurchaseCareRefundChannel supportPurchaseCareRefundChannel(const std::optional<std::string>& refundSource,
                                                                  SupportPurchaseCareSource entitlementSource)
{
    // Manual, trial and unknown sources have no store to refund through, so they start from
    // neutral. No reported word selects neutral by itself; it comes only from this fallback.
    const Channel fallback = entitlementSource == Source::appStore ? Channel::appStore
                             : entitlementSource == Source::web    ? Channel::web
                                                                   : Channel::neutral;
    const auto value = normalized(refundSource);
    // An empty optional compares unequal to any word, so no separate check for none is needed. A
    // web purchase reported with "app_store" gives the appStore channel; the same purchase with no
    // report stays web.
    if (value == "app_store")
        return Channel::appStore;
    if (value == "stripe")
        return Channel::web;
    return fallback;
}

std::string SupportPurchaseCareCopy::simplifiedChineseBody(Source source, Channel channel)
{
    return joinedBody(source, channel, CareLanguage::simplifiedChinese);
}

std::string SupportPurchaseCareCopy::japaneseBody(Source source, Channel channel)
{
    return joinedBody(source, channel, CareLanguage::japanese);
}

std::string SupportPurchaseCareCopy::englishBody(Source source, Channel channel)
{
    return joinedBody(source, channel, CareLanguage::english);
}

SupportPurchaseCareCopy SupportPurchaseCareCopy::make(std::string_view languageCode, Source source, Channel channel)
{
    const CareLanguage language = careLanguage(languageCode);
    SupportPurchaseCareCopy copy;
    const PurchaseCareCopy& texts = textsIn(language);
    copy.title = titleText(source, texts);
    // Each body function fixes its own language, so this switch must agree with the language the
    // title and labels were taken in.
    switch (language) {
    case CareLanguage::simplifiedChinese:
        copy.body = simplifiedChineseBody(source, channel);
        break;
    case CareLanguage::japanese:
        copy.body = japaneseBody(source, channel);
        break;
    case CareLanguage::english:
        copy.body = englishBody(source, channel);
        break;
    }
    copy.manageAppleSubscription = texts.manageAppleSubscription;
    copy.contactSupport = texts.contactSupport;
    copy.requestAppleRefund = texts.requestAppleRefund;
    copy.webRefundOptions = texts.webRefundOptions;
    copy.refundGuidance = texts.refundGuidance;
    copy.termsOfService = texts.termsOfService;
    return copy;
}

SupportPurchaseCarePresentation SupportPurchaseCarePresentation::make(const SupportCenterInputs& inputs)
{
    // Stays empty without an entitlement, which later reads as unknown. The typed source is turned
    // back into its raw word so that it passes through the same parsing as any other text.
    std::optional<std::string> entitlementSource;
    if (inputs.entitlement)
        entitlementSource = std::string(rawValue(inputs.entitlement->source));
    std::optional<std::string> refundSource;
    // The status is tested before its refund source because either may be absent; in both cases
    // the channel then follows the purchase source.
    if (inputs.serviceStatus && inputs.serviceStatus->refund.source)
        refundSource = std::string(rawValue(*inputs.serviceStatus->refund.source));
    const std::string languageCode = text::lowercased(rawValue(appLanguage::current()));

    std::optional<platform::URL> supportLink = makerWebPageURL("help", languageCode);
    std::optional<platform::URL> refundLink = makerWebPageURL("refund", languageCode);
    // The experience document replaces both links together, so the pages formed above count only
    // while there is no document.
    if (inputs.clientExperience) {
        supportLink = inputs.clientExperience->links.support;
        refundLink = inputs.clientExperience->links.refund;
    }

    SupportPurchaseCarePresentation out;
    out.entitlementSource = supportPurchaseCareSource(entitlementSource);
    // Takes the source parsed just above, so that line has to stay first.
    out.refundChannel = supportPurchaseCareRefundChannel(refundSource, out.entitlementSource);
    out.copy = SupportPurchaseCareCopy::make(languageCode, out.entitlementSource, out.refundChannel);
    const SupportPurchaseCareCopy& copy = out.copy;

    // Only App Store purchases are managed on Apple's page; web, manual, trial and unknown ones
    // all lead to support.
    if (out.entitlementSource == Source::appStore)
        out.managementAction = {Kind::manageAppleSubscription, copy.manageAppleSubscription,
                                appStoreSubscriptionManagementURL(), "apple.logo"};
    else
        out.managementAction = {Kind::contactSupport, copy.contactSupport, supportLink,
                                "person.crop.circle.badge.questionmark"};
    // Follows the channel and not the source, so the two actions may point to different places: a
    // web purchase whose refund source is "app_store" is managed through support but refunded
    // through Apple. Web and neutral open the same refund link and differ in kind and label.
    switch (out.refundChannel) {
    case Channel::appStore:
        out.refundAction = {Kind::requestAppleRefund, copy.requestAppleRefund, appStoreRefundRequestURL(),
                            "arrow.uturn.backward.circle"};
        break;
    case Channel::web:
        out.refundAction = {Kind::viewWebRefundOptions, copy.webRefundOptions, refundLink, "doc.text"};
        break;
    case Channel::neutral:
        out.refundAction = {Kind::viewRefundGuidance, copy.refundGuidance, refundLink, "doc.text"};
        break;
    }
    // The terms page is formed from the web site even when an experience document is present.
    out.termsAction = {Kind::viewTerms, copy.termsOfService, makerWebPageURL("terms", languageCode), "checkmark.seal"};
    return out;
}

} // namespace korvel
