// The purchase-care guidance: classification of the sources, the decision table of its links, its texts in the
// three languages and the service's web page links.
#include "app/copy/ServiceWebsite.h"
#include "app/views/support/care/SupportPurchaseCarePresentation.h"
#include "app/views/support/care/SupportWebPageLinks.h"
#include "tests/app/views/support/SupportCentreTestSupport.h"

namespace korvel::testing {
namespace {

using Source = SupportPurchaseCareSource;
using Channel = SupportPurchaseCareRefundChannel;
using Kind = SupportPurchaseCareActionKind;

// Checks how a purchase source and a refund source become the guidance's links, labels and body
// text. The purchase source picks the management link and the first part of the body; the refund
// channel picks the refund link and the last part. That channel comes from the reported refund
// source, or from the purchase source if none is recognised. Tests of the whole path go through
// make(), which fills the backend double and builds the presentation from its inputs, while the
// classifiers, the copy and the page links are also called directly.
class SupportPurchaseCareTest : public SupportCentreTest {
protected:
    // Each value is reset before it is set, so several calls in one test don't affect each other.
    // A missing source means no entitlement at all, and a missing refund means no service status
    // at all, not a status with an empty source. The document carries its own support and refund
    // links but no claim evidence.
    SupportPurchaseCarePresentation make(std::optional<EntitlementSource> source, std::optional<RefundSource> refund,
                                         bool withDocument = false)
    {
        backend->values.entitlement.reset();
        if (source) {
            Entitlement entitlement;
            entitlement.source = *source;
            backend->values.entitlement = entitlement;
        }
        backend->values.serviceStatus.reset();
        if (refund) {
            auto status = serviceStatus();
            status.refund.source = *refund;
            backend->values.serviceStatus = status;
        }
        backend->values.clientExperience.reset();
        if (withDocument)
            backend->values.clientExperience = experience(std::nullopt);
        return SupportPurchaseCarePresentation::make(backend->inputs());
    }

    // Joins without adding a slash, so it relies on the root ending in one: site("en/help") has
    // the path /en/help.
    static std::string site(std::string_view page) { return serviceWebsiteRoot().absoluteString() + std::string(page); }
};

// Covers both classifiers on raw strings, which can hold case, blanks and values that the typed
// enums used by make() cannot.
TEST_F(SupportPurchaseCareTest, RawSourcesAreTrimmedAndLowerCased)
{
    // Trimming takes blanks and newlines from the ends only: "  App_Store\n" becomes app_store,
    // while "app store" keeps its inner space and stays unknown.
    const std::vector<std::pair<std::optional<std::string>, Source>> sources{
        {std::nullopt, Source::unknown}, {"app_store", Source::appStore}, {"  App_Store\n", Source::appStore},
        {"STRIPE", Source::web},         {"manual", Source::manual},      {"trial", Source::trial},
        {"", Source::unknown},           {"paypal", Source::unknown},     {"app store", Source::unknown},
    };
    for (const auto& [raw, expected] : sources)
        EXPECT_EQ(supportPurchaseCareSource(raw), expected) << raw.value_or("<none>");

    // The reported refund source wins; anything else falls back to the purchase source's channel.
    struct ChannelCase {
        std::optional<std::string> refund;
        Source source;
        Channel expected;
    };
    // " STRIPE " becomes stripe and gives web although the purchase came from the App Store. An
    // empty string counts as not reported, so with a web purchase it falls back to web. Manual,
    // trial and unknown purchases have no channel of their own and end up neutral.
    const std::vector<ChannelCase> channels{
        {std::nullopt, Source::appStore, Channel::appStore},
        {std::nullopt, Source::web, Channel::web},
        {std::nullopt, Source::manual, Channel::neutral},
        {std::nullopt, Source::trial, Channel::neutral},
        {std::nullopt, Source::unknown, Channel::neutral},
        {" STRIPE ", Source::appStore, Channel::web},
        {"app_store", Source::web, Channel::appStore},
        {"app_store", Source::manual, Channel::appStore},
        {"", Source::web, Channel::web},
        {"refund_desk", Source::trial, Channel::neutral},
    };
    for (const auto& c : channels)
        EXPECT_EQ(supportPurchaseCareRefundChannel(c.refund, c.source), c.expected)
            << c.refund.value_or("<none>") << " / " << rawValue(c.source);
}

// Management follows the purchase source alone and the refund link follows the channel, so the two
// can point to different places. The terms link is the same in each row.
TEST_F(SupportPurchaseCareTest, DecisionTableOfTheThreeLinks)
{
    const std::string appStoreManage = appStoreSubscriptionManagementURL().absoluteString();
    const std::string appStoreRefund = appStoreRefundRequestURL().absoluteString();
    // The two inputs, then the expected kind and address of the management and refund actions.
    struct Case {
        std::optional<EntitlementSource> source;
        std::optional<RefundSource> refund;
        Kind management;
        std::string managementURL;
        Kind refundKind;
        std::string refundURL;
    };
    // The mixed rows keep the inputs apart. An App Store purchase with a stripe refund is managed
    // at Apple but refunded on the web; a manual grant with an App Store refund is the reverse.
    // Web options and general guidance open the same page, so only the kind tells them apart.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, Kind::contactSupport, site("en/help"), Kind::viewRefundGuidance,
         site("en/refund")},
        {EntitlementSource::appStore, std::nullopt, Kind::manageAppleSubscription, appStoreManage,
         Kind::requestAppleRefund, appStoreRefund},
        {EntitlementSource::appStore, RefundSource::stripe, Kind::manageAppleSubscription, appStoreManage,
         Kind::viewWebRefundOptions, site("en/refund")},
        {EntitlementSource::manual, RefundSource::appStore, Kind::contactSupport, site("en/help"),
         Kind::requestAppleRefund, appStoreRefund},
        {EntitlementSource::stripe, std::nullopt, Kind::contactSupport, site("en/help"), Kind::viewWebRefundOptions,
         site("en/refund")},
        {EntitlementSource::trial, std::nullopt, Kind::contactSupport, site("en/help"), Kind::viewRefundGuidance,
         site("en/refund")},
    };
    for (const auto& c : cases) {
        const auto care = make(c.source, c.refund);
        // Names the source and refund pair in failure messages, since the rows have no name of
        // their own.
        const std::string name = std::string(c.source ? rawValue(*c.source) : "none") + " / " +
                                 std::string(c.refund ? rawValue(*c.refund) : "none");
        EXPECT_EQ(care.managementAction.kind, c.management) << name;
        EXPECT_EQ(care.managementAction.destination->absoluteString(), c.managementURL) << name;
        EXPECT_EQ(care.refundAction.kind, c.refundKind) << name;
        EXPECT_EQ(care.refundAction.destination->absoluteString(), c.refundURL) << name;
        EXPECT_EQ(care.termsAction.kind, Kind::viewTerms) << name;
        EXPECT_EQ(care.termsAction.destination->absoluteString(), site("en/terms")) << name;
        EXPECT_EQ(care.termsAction.systemImage, "checkmark.seal") << name;
    }

    // With nothing known the guidance still offers usable links: unknown source, neutral channel,
    // and support as the management action.
    const auto none = make(std::nullopt, std::nullopt);
    EXPECT_EQ(none.entitlementSource, Source::unknown);
    EXPECT_EQ(none.refundChannel, Channel::neutral);
    EXPECT_EQ(none.copy.title, "Plan and billing help");
    EXPECT_EQ(none.managementAction.label, "Contact support");
    EXPECT_EQ(none.managementAction.systemImage, "person.crop.circle.badge.questionmark");
    EXPECT_EQ(none.refundAction.label, "Refund and support guidance");
    EXPECT_EQ(none.termsAction.label, "Terms");

    // No refund source is given, so the Apple refund label shows the fallback from the purchase
    // source to its channel.
    const auto apple = make(EntitlementSource::appStore, std::nullopt);
    EXPECT_EQ(apple.managementAction.label, "Manage Apple subscription");
    EXPECT_EQ(apple.managementAction.systemImage, "apple.logo");
    EXPECT_EQ(apple.refundAction.label, "Request refund from Apple");
    EXPECT_EQ(apple.refundAction.systemImage, "arrow.uturn.backward.circle");
    EXPECT_EQ(appStoreSubscriptionManagementURL().path(), "/account/subscriptions");
    // The refund address is a bare host, so its path is empty and not "/".
    EXPECT_EQ(appStoreRefundRequestURL().path(), "");

    // The document's links are used as they stand; the terms stay on the service's own site.
    const auto documented = make(EntitlementSource::stripe, std::nullopt, true);
    EXPECT_EQ(documented.managementAction.destination->absoluteString(), "https://care.example.net/support");
    EXPECT_EQ(documented.refundAction.destination->absoluteString(), "https://care.example.net/refunds");
    EXPECT_EQ(documented.termsAction.destination->absoluteString(), site("en/terms"));
}

// The body joins the text for the purchase source and the text for the refund channel with one
// space, in each language, even after a full-width full stop.
TEST_F(SupportPurchaseCareTest, TextsInEachLanguageJoinTwoSentencesWithOneSpace)
{
    // The sources differ on purpose: the first sentence must speak of the App Store and the second
    // of web refunds, so swapped inputs would show.
    const auto body = make(EntitlementSource::appStore, RefundSource::stripe).copy.body;
    EXPECT_EQ(body, "Your current access comes from the App Store. korvelVPN support handles refunds for web purchases "
                    "without asking for browsing history.");
    // The host is read from the service's root address, so the expected texts follow it if the
    // site moves.
    const std::string host = serviceWebsiteRoot().host().value();
    EXPECT_EQ(make(EntitlementSource::stripe, std::nullopt).copy.body,
              "Your current access is billed on " + host +
                  ". Manage renewals from your web account. korvelVPN support handles refunds for web purchases "
                  "without asking for browsing history.");
    // Calls the copy directly with the unknown and neutral pair. The escapes are a curly
    // apostrophe and a long dash, which plain ASCII characters would not match.
    EXPECT_EQ(SupportPurchaseCareCopy::englishBody(Source::unknown, Channel::neutral),
              "The right management option appears once the purchase source is known. Contact us with your support "
              "code if you need help. We\u2019ll direct you to the right refund option for the purchase "
              "channel\u2014never ask for browsing history.");

    useLanguage(AppLanguage::japanese);
    // A manual grant with an App Store refund: the text and label speak of Apple for the refund,
    // while management stays with support.
    const auto ja = make(EntitlementSource::manual, RefundSource::appStore);
    EXPECT_EQ(ja.copy.title, "利用権とサポート");
    EXPECT_EQ(ja.managementAction.label, "サポートへ連絡");
    EXPECT_EQ(ja.refundAction.label, "Apple に返金を申請");
    EXPECT_EQ(ja.copy.body,
              "この利用権は korvelVPN がアカウントに付与したもので、自動では更新されません。有効期限、更新、請求"
              "についてはサポートへお問い合わせください。 App Store の購入は Apple が返金を審査・処理します。korvelVPN "
              "サポートは利用権とサービス状況をご案内できます。");
    // The page's language segment follows the app's language, so the terms move from en to ja.
    EXPECT_EQ(ja.termsAction.destination->absoluteString(), site("ja/terms"));

    useLanguage(AppLanguage::simplifiedChinese);
    const auto zh = make(EntitlementSource::stripe, std::nullopt);
    EXPECT_EQ(zh.copy.title, "官网套餐与退款");
    EXPECT_EQ(zh.copy.body, "当前权益通过 " + host +
                                " 付款。请从官网账户管理续订。 官网购买由科维VPN客服处理退款，不需要提供浏览记录。");
    EXPECT_EQ(zh.refundAction.label, "官网退款选项");
    // The site has one Chinese segment, zh, and not the longer code of the app's language.
    EXPECT_EQ(zh.managementAction.destination->absoluteString(), site("zh/help"));
    // Also takes the language code in lower case, and must still give the Chinese texts.
    EXPECT_EQ(SupportPurchaseCareCopy::make("zh-hans", Source::trial, Channel::neutral).termsOfService, "服务条款");
}

// Access the service granted has nothing to do with a store: in no language does its sentence name one.
TEST_F(SupportPurchaseCareTest, AccessTheServiceGrantedNamesNoStoreInAnyLanguage)
{
    // Runs over each language the enum lists, so a language added later is checked without a
    // change here.
    for (const AppLanguage language : allCases<AppLanguage>()) {
        useLanguage(language);
        // No refund source gives the neutral channel and stripe gives the web one. An App Store
        // refund is left out because its sentence names Apple and the App Store, as the Japanese
        // text in the test before shows.
        for (const auto refund : {std::optional<RefundSource>(), std::optional(RefundSource::stripe)}) {
            const auto care = make(EntitlementSource::manual, refund);
            // Both words are needed, since neither contains the other.
            EXPECT_EQ(care.copy.body.find("App Store"), std::string::npos) << care.copy.body;
            EXPECT_EQ(care.copy.body.find("Apple"), std::string::npos) << care.copy.body;
        }
    }
}

// Page addresses are built from a language code and a page name. An unfamiliar code falls back to
// English, but an unsuitable page name gives no address at all.
TEST_F(SupportPurchaseCareTest, WebPagesTakeTheLanguageByPrefixAndRefuseNamesThatAreNoPath)
{
    // Only the start of the code counts, in either case: zh-Hant and ZH-HANS both give zh, while
    // en-zh gives en. The empty code and languages without pages of their own also give en.
    const std::vector<std::pair<std::string, std::string>> segments{
        {"zh-Hans", "zh"}, {"zh-Hant", "zh"}, {"zh", "zh"}, {"ZH-HANS", "zh"}, {"ja", "ja"}, {"JA", "ja"},
        {"ja-JP", "ja"},   {"en", "en"},      {"fr", "en"}, {"de-DE", "en"},   {"", "en"},   {"en-zh", "en"},
    };
    for (const auto& [code, segment] : segments) {
        const auto page = makerWebPageURL("help", code);
        // Stops the test here, because the lines below dereference the result.
        ASSERT_TRUE(page) << code;
        EXPECT_EQ(page->absoluteString(), site(segment + "/help")) << code;
        EXPECT_EQ(page->path(), "/" + segment + "/help") << code;
    }
    EXPECT_EQ(makerWebPageURL("account", "en")->path(), "/en/account");
    // A name that does not form a plain page gives no link, and nothing stops.
    for (const char* bad : {"two words", "help?x=1", "help#top", "%zz", "a\nb"})
        EXPECT_FALSE(makerWebPageURL(bad, "en")) << bad;
}

} // namespace
} // namespace korvel::testing
