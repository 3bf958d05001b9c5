#include "app/views/support/care/SupportPurchaseCarePresentation.h"

#include "app/copy/AppLanguage.h"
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

CareLanguage careLanguage(std::string_view languageCode)
{
    const std::string_view segment = makerWebLanguageSegment(languageCode);
    if (segment == "zh")
        return CareLanguage::simplifiedChinese;
    if (segment == "ja")
        return CareLanguage::japanese;
    return CareLanguage::english;
}

std::optional<std::string> normalized(const std::optional<std::string>& raw)
{
    if (!raw)
        return std::nullopt;
    return text::lowercased(text::trimmingWhitespaceAndNewlines(*raw));
}

// One text in the three languages.
struct Texts {
    const char* zh;
    const char* en;
    const char* ja;

    std::string in(CareLanguage language) const
    {
        switch (language) {
        case CareLanguage::simplifiedChinese:
            return zh;
        case CareLanguage::japanese:
            return ja;
        case CareLanguage::english:
            break;
        }
        return en;
    }
};

Texts titleTexts(Source source)
{
    switch (source) {
    case Source::appStore:
        return {"App Store 购买与退款", "App Store purchases and refunds", "App Store の購入と返金"};
    case Source::web:
        return {"官网套餐与退款", "Web plan and refunds", "ウェブプランと返金"};
    case Source::manual:
        return {"权益与客服支持", "Access and support", "利用権とサポート"};
    case Source::trial:
        return {"体验与套餐支持", "Trial and plan support", "体験とプランのサポート"};
    case Source::unknown:
        break;
    }
    return {"套餐与付款帮助", "Plan and billing help", "プランと支払いのヘルプ"};
}

std::string sourceSentence(Source source, CareLanguage language)
{
    switch (source) {
    case Source::appStore:
        return Texts{"当前权益来自 App Store。", "Your current access comes from the App Store.",
                     "現在の利用権は App Store から取得されています。"}
            .in(language);
    case Source::web: {
        // The web source names the site the plan is billed on.
        const std::string host = serviceWebsiteRoot().host().value_or("");
        switch (language) {
        case CareLanguage::simplifiedChinese:
            return "当前权益通过 " + host + " 付款。请从官网账户管理续订。";
        case CareLanguage::japanese:
            return "現在の利用権は " + host + " で支払われています。更新はウェブアカウントで管理できます。";
        case CareLanguage::english:
            break;
        }
        return "Your current access is billed on " + host + ". Manage renewals from your web account.";
    }
    case Source::manual:
        return Texts{"此权益没有 App Store 自动续订。如需确认有效期、续费或扣款，请联系客服。",
                     "This access does not renew through the App Store. Contact us to check its end date, renewal, "
                     "or any charge.",
                     "この利用権は App Store "
                     "の自動更新対象ではありません。有効期限、更新、請求についてはサポートへお問い合わせください。"}
            .in(language);
    case Source::trial:
        return Texts{"当前权益为免费体验，并非已付费订阅。准备好后可查看套餐；如对体验或扣款有疑问，请联系客服。",
                     "Your current access is a free trial, not a paid subscription. View plan options when you are "
                     "ready, or contact us with any trial or billing question.",
                     "現在の利用権は無料体験で、有料購読ではありません。準備ができたらプランを確認できます。体験や請求"
                     "についてはサポートへお問い合わせください。"}
            .in(language);
    case Source::unknown:
        break;
    }
    return Texts{"付款来源确认后会显示对应管理入口。如有疑问，请提供支持码联系客服。",
                 "The right management option appears once the purchase source is known. Contact us with your "
                 "support code if you need help.",
                 "購入元が確認できると、対応する管理画面が表示されます。ご不明な点はサポートコードを添えてお問い合わせ"
                 "ください。"}
        .in(language);
}

std::string channelSentence(Channel channel, CareLanguage language)
{
    switch (channel) {
    case Channel::appStore:
        return Texts{"App Store 购买由 Apple 审核并处理退款；科维VPN客服可协助查看权益和服务状态。",
                     "Apple reviews and processes refunds for App Store purchases. korvelVPN support can help with "
                     "access and service status.",
                     "App Store の購入は Apple が返金を審査・処理します。korvelVPN "
                     "サポートは利用権とサービス状況をご案内できます。"}
            .in(language);
    case Channel::web:
        return Texts{"官网购买由科维VPN客服处理退款，不需要提供浏览记录。",
                     "korvelVPN support handles refunds for web purchases without asking for browsing history.",
                     "ウェブ購入の返金は korvelVPN サポートが対応します。閲覧履歴は必要ありません。"}
            .in(language);
    case Channel::neutral:
        break;
    }
    return Texts{"我们会根据购买渠道提供对应退款入口，也不会要求浏览记录。",
                 "We\u2019ll direct you to the right refund option for the purchase channel\u2014never ask for "
                 "browsing history.",
                 "購入方法に合った返金窓口をご案内します。閲覧履歴は求めません。"}
        .in(language);
}

std::string joinedBody(Source source, Channel channel, CareLanguage language)
{
    return sourceSentence(source, language) + " " + channelSentence(channel, language);
}

} // namespace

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
    const Channel fallback = entitlementSource == Source::appStore ? Channel::appStore
                             : entitlementSource == Source::web    ? Channel::web
                                                                   : Channel::neutral;
    const auto value = normalized(refundSource);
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
    copy.title = titleTexts(source).in(language);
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
    copy.manageAppleSubscription =
        Texts{"管理 Apple 订阅", "Manage Apple subscription", "Apple の購読を管理"}.in(language);
    copy.contactSupport = Texts{"联系客服", "Contact support", "サポートへ連絡"}.in(language);
    copy.requestAppleRefund =
        Texts{"向 Apple 申请退款", "Request refund from Apple", "Apple に返金を申請"}.in(language);
    copy.webRefundOptions = Texts{"官网退款选项", "Web refund options", "ウェブ購入の返金案内"}.in(language);
    copy.refundGuidance = Texts{"退款与支持说明", "Refund and support guidance", "返金とサポートの案内"}.in(language);
    copy.termsOfService = Texts{"服务条款", "Terms", "利用規約"}.in(language);
    return copy;
}

SupportPurchaseCarePresentation SupportPurchaseCarePresentation::make(const SupportCenterInputs& inputs)
{
    std::optional<std::string> entitlementSource;
    if (inputs.entitlement)
        entitlementSource = std::string(rawValue(inputs.entitlement->source));
    std::optional<std::string> refundSource;
    if (inputs.serviceStatus && inputs.serviceStatus->refund.source)
        refundSource = std::string(rawValue(*inputs.serviceStatus->refund.source));
    const std::string languageCode = text::lowercased(rawValue(appLanguage::current()));

    std::optional<platform::URL> supportLink = makerWebPageURL("help", languageCode);
    std::optional<platform::URL> refundLink = makerWebPageURL("refund", languageCode);
    if (inputs.clientExperience) {
        supportLink = inputs.clientExperience->links.support;
        refundLink = inputs.clientExperience->links.refund;
    }

    SupportPurchaseCarePresentation out;
    out.entitlementSource = supportPurchaseCareSource(entitlementSource);
    out.refundChannel = supportPurchaseCareRefundChannel(refundSource, out.entitlementSource);
    out.copy = SupportPurchaseCareCopy::make(languageCode, out.entitlementSource, out.refundChannel);
    const SupportPurchaseCareCopy& copy = out.copy;

    if (out.entitlementSource == Source::appStore)
        out.managementAction = {Kind::manageAppleSubscription, copy.manageAppleSubscription,
                                appStoreSubscriptionManagementURL(), "apple.logo"};
    else
        out.managementAction = {Kind::contactSupport, copy.contactSupport, supportLink,
                                "person.crop.circle.badge.questionmark"};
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
    out.termsAction = {Kind::viewTerms, copy.termsOfService, makerWebPageURL("terms", languageCode), "checkmark.seal"};
    return out;
}

} // namespace korvel
