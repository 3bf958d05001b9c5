/*
 * Checks the texts of the three language files against the record types that expose them. Some
 * tests walk the raw JSON from AppTexts::file, others read typed records through forLanguage, and
 * expectCompleteSection compares the two field by field. Tests that need a damaged or reworded
 * section edit a copy and pass it to decode, so the loaded files stay as they are for the tests
 * that follow. Many wordings are written out here, so a deliberate change to one of them in a
 * language file has to be made here as well.
 */
#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/copy/AppTexts.h"
#include "app/copy/PlaceNameCopy.h"
#include "app/copy/PurchaseCareCopy.h"
#include "app/referral/ReferralTexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// The loops over all languages use this array, so a language added to AppLanguage but not here
// would go unchecked by them.
const AppLanguage languages[] = {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese};

// The language files hold exactly the fields of each record, every one a non-empty text.
template <class Record> void expectCompleteSection(const char* section)
{
    // A set drops duplicates, so its size shows them: 290 declared names with one repeated would
    // leave 289 here.
    const std::set<std::string_view> fields(std::begin(Record::fieldNames), std::end(Record::fieldNames));
    EXPECT_EQ(fields.size(), Record::fieldCount) << section << ": a field is declared twice";
    for (AppLanguage language : languages) {
        const JsonValue& file = AppTexts::file(language);
        // A failed ASSERT leaves only this function: the remaining languages of the section are
        // skipped, but the calling test goes on to its next section.
        ASSERT_TRUE(file.contains(section)) << section << " in " << rawValue(language);
        const JsonValue& texts = file.at(section);
        // The views point into the loaded file, so they are good only while that file's JSON stays
        // unchanged.
        std::set<std::string_view> keys;
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            keys.insert(it.key());
            // This finds keys that no field reads, such as one left behind after a field was
            // renamed; the loop over fieldNames below finds the opposite, a field without a key.
            EXPECT_TRUE(fields.contains(it.key())) << it.key() << " in " << rawValue(language) << " is no field";
            // The type is tested first, so get_ref is reached only for a string and a wrong type
            // is reported as a failed check.
            EXPECT_TRUE(it->is_string() && !it->get_ref<const std::string&>().empty())
                << it.key() << " in " << rawValue(language);
        }
        for (std::string_view field : Record::fieldNames)
            EXPECT_TRUE(keys.contains(field)) << field << " is missing in " << rawValue(language);
        const Record& copy = Record::forLanguage(language);
        // Looks each field up by name in the record and in the JSON, so a field filled from
        // another field's key fails even though both texts exist.
        for (std::string_view field : Record::fieldNames)
            EXPECT_EQ(copy.text(field), texts.at(std::string(field)).template get<std::string>()) << field;
    }
}

TEST(AppCopy, EveryFieldHasATextInEveryLanguage)
{
    // Fixed on purpose as a number: adding or removing a field of AppCopy means changing it here
    // too.
    EXPECT_EQ(AppCopy::fieldCount, 290u);
    expectCompleteSection<AppCopy>("app");
}

TEST(AppCopy, PrivacyTextsAreCompleteToo)
{
    expectCompleteSection<AccountPrivacyCopy>("accountPrivacy");
}

TEST(AppCopy, ReferralTextsAreCompleteToo)
{
    expectCompleteSection<ReferralTextTable>("referral");
}

TEST(AppCopy, PlaceAndPurchaseCareTextsAreCompleteToo)
{
    expectCompleteSection<PlaceNameCopy>("places");
    expectCompleteSection<PurchaseCareCopy>("purchaseCare");
}

// A text that takes a value holds "%1" exactly once in every language, and no other text holds it: a translation
// that drops or repeats it would lose the value or show the marker.
TEST(AppCopy, OnlyTheTextsThatTakeAValueHoldItsMarkerOnce)
{
    // The section is part of the key, so a field of the same name in another section gets no
    // exemption.
    const std::set<std::pair<std::string, std::string>> takesValue = {{"app", "favoriteAddLabel"},
                                                                      {"app", "favoriteRemoveLabel"},
                                                                      {"app", "locationSearchResults"},
                                                                      {"purchaseCare", "sourceWeb"}};
    // Moves on by two characters, the length of the marker, after each hit. "%1%1" is found at 0
    // and at 2 and gives 2, which fails for every field.
    const auto count = [](const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + 2))
            ++n;
        return n;
    };
    for (AppLanguage language : languages) {
        const JsonValue& file = AppTexts::file(language);
        for (auto section = file.begin(); section != file.end(); ++section) {
            // Each section is taken as a flat list of texts; get throws on a nested object or a
            // number.
            for (auto it = section->begin(); it != section->end(); ++it) {
                const bool expected = takesValue.contains({section.key(), it.key()});
                EXPECT_EQ(count(it->get<std::string>()), expected ? 1u : 0u)
                    << section.key() << "." << it.key() << " in " << rawValue(language);
            }
        }
    }
    EXPECT_EQ(AppTexts::filled("Add %1 to favorites", "Tokyo"), "Add Tokyo to favorites");
    // The inserted value is not searched again. Replacing until no marker is left would never end
    // with this input.
    EXPECT_EQ(AppTexts::filled("%1", "%1"), "%1");
    // Without a marker the value is dropped and the text comes back unchanged.
    EXPECT_EQ(AppTexts::filled("no marker", "Tokyo"), "no marker");
}

TEST(AppCopy, AnIncompleteFileIsRefused)
{
    JsonValue texts = AppTexts::file(AppLanguage::english).at("app");
    // The unedited section has to decode first; otherwise the refusals below could come from
    // something other than the edit.
    EXPECT_NO_THROW(AppCopy::decode(texts));
    // Takes its argument by value, gives the kind of the error, and gives an empty optional if the
    // section was accepted. Exceptions of other types pass through and fail the test.
    const auto refused = [](JsonValue edited) {
        try {
            AppCopy::decode(edited);
        } catch (const DecodingError& e) {
            return std::optional(e.kind());
        }
        // The type is spelled out because both return statements of the lambda must deduce the
        // same one.
        return std::optional<DecodingError::Case>();
    };
    JsonValue missing = texts;
    missing.erase("connectTab");
    EXPECT_EQ(refused(missing), DecodingError::Case::keyNotFound);
    JsonValue number = texts;
    number["connectTab"] = 1;
    EXPECT_EQ(refused(number), DecodingError::Case::typeMismatch);
    // An empty text has the right type and its key is present, so it gets a kind of its own, apart
    // from the two cases above.
    JsonValue empty = texts;
    empty["hideRecoveryKey"] = "";
    EXPECT_EQ(refused(empty), DecodingError::Case::dataCorrupted);
    // Asking for an unknown name is no error: text gives an empty optional, while decode throws
    // for a missing key.
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::english).text("noSuchField"), std::nullopt);
}

TEST(AppCopy, TheRecordIsChosenByLanguageWithJapaneseAsTheLastBranch)
{
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::simplifiedChinese).connectTab, "连接");
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::english).connectTab, "Connect");
    // Compares addresses, not contents: the value 7, which is no declared language, must reach the
    // very record used for Japanese. This differs from appLanguage::resolve, which falls back to
    // English.
    EXPECT_EQ(&AppCopy::forLanguage(AppLanguage::japanese), &AppCopy::forLanguage(static_cast<AppLanguage>(7)));
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::japanese).connectTab, "接続");
}

// Catches a text copied from one language file to another and never translated.
TEST(AppCopy, NoTextFallsBackToAnotherLanguage)
{
    // Fields whose wording is the same in two languages by nature (network names, a shared ideograph word, the
    // product's Latin name in English and Japanese).
    const std::set<std::string_view> sameAcross{"dnsShield", "dnsLeakProtection", "supportCodeEnding", "productName",
                                                "fixedExitHeading"};
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    for (std::string_view name : AppCopy::fieldNames) {
        if (sameAcross.contains(name))
            continue;
        // Three comparisons cover every pair of the three languages.
        EXPECT_NE(zh.text(name), en.text(name)) << name;
        EXPECT_NE(ja.text(name), en.text(name)) << name;
        EXPECT_NE(zh.text(name), ja.text(name)) << name;
    }
}

TEST(AppCopy, ProductNameAndTypographyFollowTheLanguage)
{
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    for (AppLanguage language : languages) {
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (std::string_view name : AppCopy::fieldNames) {
            // The optional can be dereferenced without a check because the name comes from
            // fieldNames.
            const std::string_view text = *copy.text(name);
            // Each language has one form of the product name, so the form of the others must not
            // appear: the Latin one in Chinese, the Chinese one in English and Japanese.
            if (language == AppLanguage::simplifiedChinese) {
                EXPECT_EQ(text.find("korvelVPN"), std::string_view::npos) << name;
            } else {
                EXPECT_EQ(text.find("科维"), std::string_view::npos) << name;
            }
            EXPECT_EQ(text.find("..."), std::string_view::npos) << name << ": use the ellipsis character";
            EXPECT_EQ(text.find('\''), std::string_view::npos) << name << ": use the typographic apostrophe";
            EXPECT_EQ(text.find('\n'), std::string_view::npos) << name;
            // The texts that take a value hold its marker, checked by OnlyTheTextsThatTakeAValueHoldItsMarkerOnce.
            if (name != "favoriteAddLabel" && name != "favoriteRemoveLabel" && name != "locationSearchResults") {
                // Stricter than the marker count: a plain percent sign, as in "50%", fails too.
                EXPECT_EQ(text.find('%'), std::string_view::npos) << name << ": texts hold no placeholders";
            }
        }
    }
    EXPECT_EQ(zh.openMainWindow, "打开科维VPN");
}

// Every text of a language file, whatever its section, with its path for the failure message.
void forEachText(const JsonValue& value, const std::string& path,
                 const std::function<void(const std::string&, std::string_view)>& visit)
{
    // A text ends the recursion. Its path is built from the keys on the way down, for example
    // "en.app.connectTab".
    if (value.is_string()) {
        visit(path, value.get_ref<const std::string&>());
        return;
    }
    // Arrays, numbers and null are passed over without a report, so texts inside an array would
    // not be visited.
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            forEachText(*it, path + "." + std::string(it.key()), visit);
}

TEST(AppCopy, DesktopWordsAndOneSpellingOfTheNameInEveryText)
{
    // Words for a touch screen, and the name spelled with a capital.
    const std::pair<AppLanguage, std::vector<std::string_view>> refused[] = {
        {AppLanguage::english, {"tap", "Tap", "KorvelVPN"}},
        {AppLanguage::simplifiedChinese, {"轻点", "点按", "轻触", "KorvelVPN"}},
        {AppLanguage::japanese, {"タップ", "KorvelVPN"}},
    };
    for (const auto& [language, words] : refused) {
        // The search is by substring and respects case, so an English word that merely contains
        // "tap", such as "tape", fails as well.
        forEachText(AppTexts::file(language), std::string(rawValue(language)),
                    [&](const std::string& path, std::string_view text) {
                        for (std::string_view word : words)
                            EXPECT_EQ(text.find(word), std::string_view::npos) << path << ": " << text;
                    });
    }
}

// The limits are equal but their form is not: Chinese writes 4000 without a separator, English and
// Japanese write 4,000, and Japanese uses its own range sign.
TEST(AppCopy, NumbersInsideTextsReadTheSameInEveryLanguage)
{
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    EXPECT_EQ(zh.supportSubjectRequirement, "主题请填写 2–120 个字符。");
    EXPECT_EQ(en.supportSubjectRequirement, "Enter 2–120 characters for the subject.");
    EXPECT_EQ(ja.supportSubjectRequirement, "件名は2〜120文字で入力してください。");
    EXPECT_EQ(zh.supportMessageRequirement, "问题描述请填写 2–4000 个字符。");
    EXPECT_EQ(en.supportMessageRequirement, "Enter 2–4,000 characters for the message.");
    EXPECT_EQ(ja.supportMessageRequirement, "問題の内容は2〜4,000文字で入力してください。");
    EXPECT_EQ(zh.pause5, "暂停 5 分钟");
    EXPECT_EQ(en.pause30, "Pause 30 min");
    // The field counts minutes while the Japanese text gives hours: 120 / 60 = 2.
    EXPECT_EQ(ja.pause120, "2時間停止");
}

// Texts the screens quote word for word, written out here rather than read back from the language files, so a
// reworded file fails.
TEST(AppCopy, QuotedTextsReadExactly)
{
    using L = AppLanguage;
    // The views refer to string literals, which live as long as the program.
    struct Row {
        L language;
        std::string_view field;
        std::string_view text;
    };
    const Row app[] = {
        {L::english, "protectionCenterBody",
         "Manage connection preferences for this device. Only protection features supported by the current service "
         "are shown."},
        {L::simplifiedChinese, "protectionCenterBody", "管理此设备的连接偏好。仅显示当前服务支持的保护功能。"},
        {L::japanese, "protectionCenterBody",
         "このデバイスの接続設定を管理します。現在のサービスで利用できる保護機能のみを表示します。"},
        {L::english, "localNetworkShield", "Local network settings"},
        {L::simplifiedChinese, "localNetworkShield", "本地网络设置"},
        {L::japanese, "localNetworkShield", "ローカルネットワーク設定"},
        {L::english, "anonymousID", "Support code"},
        {L::simplifiedChinese, "anonymousID", "支持代码"},
        {L::japanese, "anonymousID", "サポートコード"},
        {L::english, "addTrustedWiFi", "Add"},
        {L::simplifiedChinese, "addTrustedWiFi", "添加"},
        {L::japanese, "addTrustedWiFi", "追加"},
        {L::english, "supportReplyPlaceholder", "Add details or reply to support"},
        {L::simplifiedChinese, "supportReplyPlaceholder", "补充情况或回复客服"},
        {L::japanese, "supportReplyPlaceholder", "状況を追加、またはサポートへ返信"},
        {L::english, "supportServiceHistoryHint",
         "View refunds and service credit here. Your subscription status and renewal date are under Plan."},
        {L::english, "settingsTab", "Settings"},
        {L::simplifiedChinese, "settingsTab", "设置"},
        {L::japanese, "settingsTab", "設定"},
        {L::english, "protectionCenterVerifiedBody",
         "Manage auto-connect and network protection. Connection preferences take effect on your next connection."},
        {L::simplifiedChinese, "protectionCenterVerifiedBody",
         "管理自动连接与网络保护。连接偏好的更改会在下次连接时生效。"},
        {L::japanese, "protectionCenterVerifiedBody",
         "自動接続とネットワーク保護を管理します。接続設定の変更は次回の接続から反映されます。"},
        {L::english, "connectionPreparingService", "Service preparing"},
        {L::simplifiedChinese, "connectionPreparingService", "服务准备中"},
        {L::japanese, "connectionPreparingService", "接続を確認しています"},
        {L::english, "supportReplyIssue", "The reply was not sent. Please try again shortly."},
        {L::simplifiedChinese, "supportReplyIssue", "回复没有发送成功，请稍后重试。"},
        {L::japanese, "supportReplyIssue", "返信を送信できませんでした。少し待って再度お試しください。"},
    };
    // A misspelled field name in the table fails too, because text then gives an empty optional,
    // which equals no text.
    for (const auto& row : app)
        EXPECT_EQ(AppCopy::forLanguage(row.language).text(row.field), row.text)
            << row.field << " in " << rawValue(row.language);
    const Row referral[] = {
        {L::english, "title", "Invitations & partners"},
        {L::simplifiedChinese, "title", "邀请与推广"},
        {L::japanese, "title", "紹介とパートナー"},
        {L::english, "subtitle", "Share korvelVPN and manage your rewards"},
        {L::simplifiedChinese, "subtitle", "分享科维VPN，查看奖励与推广收益"},
        {L::japanese, "subtitle", "korvelVPN の紹介と特典を管理"},
        {L::english, "personal", "Invite friends"},
        {L::simplifiedChinese, "personal", "邀请朋友"},
        {L::japanese, "personal", "友だち紹介"},
        {L::english, "close", "Close"},
        {L::simplifiedChinese, "close", "关闭"},
        {L::japanese, "close", "閉じる"},
    };
    // These rows go through the function referralText instead of a record's forLanguage.
    for (const auto& row : referral)
        EXPECT_EQ(referralText(row.field, row.language), row.text) << row.field << " in " << rawValue(row.language);
}

// Two fields that read alike today must stay independent, so that one can be reworded without
// touching the other.
TEST(AppCopy, SharedWordingStaysInSeparateFields)
{
    struct Pair {
        AppLanguage language;
        std::string first;
        std::string second;
    };
    const Pair pairs[] = {
        {AppLanguage::japanese, "protectionLine", "humanHint"},
        {AppLanguage::japanese, "serviceCare", "journeySupportTitle"},
        {AppLanguage::japanese, "newAccountRecoveryTitle", "saveRecoveryDetails"},
        {AppLanguage::english, "connectTab", "connect"},
        {AppLanguage::english, "dnsLeakProtection", "dnsShield"},
    };
    for (const auto& pair : pairs) {
        const JsonValue& texts = AppTexts::file(pair.language).at("app");
        const AppCopy& copy = AppCopy::forLanguage(pair.language);
        // The pair has to share its wording now, or the test below would prove little. If a
        // language file gives the two different texts, the pair no longer belongs in this table.
        EXPECT_EQ(copy.text(pair.first), copy.text(pair.second)) << pair.first << " and " << pair.second;
        // Giving one of them another wording in the language file leaves the other as it was.
        for (const auto& [reworded, kept] : {std::pair(pair.first, pair.second), std::pair(pair.second, pair.first)}) {
            // A new copy for each direction keeps the first rewording out of the second. For
            // connectTab and connect, the first round changes only connectTab and the second only
            // connect.
            JsonValue edited = texts;
            edited[reworded] = "Reworded";
            // decode builds a separate record, so copy still holds the original texts for the
            // comparison below.
            const AppCopy read = AppCopy::decode(edited);
            EXPECT_EQ(read.text(reworded), "Reworded") << reworded;
            EXPECT_EQ(read.text(kept), copy.text(kept)) << "rewording " << reworded << " changed " << kept;
        }
    }
}

} // namespace
} // namespace korvel
