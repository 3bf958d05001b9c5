/*
 * Checks the app's text tables against the language files they are decoded from. One shared helper
 * compares a record's declared fields with a file section in both directions, and three tests
 * apply it to different records. The other tests edit copies of the parsed JSON to see how
 * decoding reacts, or read the finished records to check wording, typography and the choice of
 * language. The expected texts are literals, so a changed wording in a language file may need a
 * change here as well.
 */
#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/copy/AppTexts.h"
#include "app/referral/ReferralTexts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace korvel {
namespace {

const AppLanguage languages[] = {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese};

// The language files hold exactly the fields of each record, every one a non-empty text.
template <class Record> void expectCompleteSection(const char* section)
{
    // A set drops repeated names, so a size below fieldCount reveals a repeat.
    const std::set<std::string_view> fields(std::begin(Record::fieldNames), std::end(Record::fieldNames));
    EXPECT_EQ(fields.size(), Record::fieldCount) << section << ": a field is declared twice";
    for (AppLanguage language : languages) {
        const JsonValue& file = AppTexts::file(language);
        // A failed ASSERT leaves this helper at once, before at() is used on an absent section,
        // and the remaining languages go unchecked. The calling test itself carries on.
        ASSERT_TRUE(file.contains(section)) << section << " in " << rawValue(language);
        const JsonValue& texts = file.at(section);
        std::set<std::string_view> keys;
        // This loop finds keys that belong to no field; the loop after it finds fields that have
        // no key. Both are needed for the two sets to be equal.
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            keys.insert(it.key());
            EXPECT_TRUE(fields.contains(it.key())) << it.key() << " in " << rawValue(language) << " is no field";
            // is_string() is tested first, so the string reference is taken only from a value that
            // is a string.
            EXPECT_TRUE(it->is_string() && !it->get_ref<const std::string&>().empty())
                << it.key() << " in " << rawValue(language);
        }
        for (std::string_view field : Record::fieldNames)
            EXPECT_TRUE(keys.contains(field)) << field << " is missing in " << rawValue(language);
        const Record& copy = Record::forLanguage(language);
        // Looks each field up by name in the decoded record, so a member filled from another
        // field's key is noticed unless the two texts are equal.
        for (std::string_view field : Record::fieldNames)
            EXPECT_EQ(copy.text(field), texts.at(std::string(field)).template get<std::string>()) << field;
    }
}

TEST(AppCopy, EveryFieldHasATextInEveryLanguage)
{
    // Adding or removing a field means changing this number too.
    EXPECT_EQ(AppCopy::fieldCount, 240u);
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

TEST(AppCopy, AnIncompleteFileIsRefused)
{
    // Held by value, so the edits below don't reach the parsed file that other tests read.
    JsonValue texts = AppTexts::file(AppLanguage::english).at("app");
    EXPECT_NO_THROW(AppCopy::decode(texts));
    // Gives the kind of the decoding error, or nullopt if the edited texts were accepted. An
    // exception of another type is not caught and fails the test.
    const auto refused = [](JsonValue edited) {
        try {
            AppCopy::decode(edited);
        } catch (const DecodingError& e) {
            return std::optional(e.kind());
        }
        return std::optional<DecodingError::Case>();
    };
    // Each case edits a fresh copy, so each refusal has a single cause.
    JsonValue missing = texts;
    missing.erase("connectTab");
    EXPECT_EQ(refused(missing), DecodingError::Case::keyNotFound);
    JsonValue number = texts;
    number["connectTab"] = 1;
    EXPECT_EQ(refused(number), DecodingError::Case::typeMismatch);
    // An empty text has the right JSON type, hence dataCorrupted and not typeMismatch.
    JsonValue empty = texts;
    empty["hideRecoveryKey"] = "";
    EXPECT_EQ(refused(empty), DecodingError::Case::dataCorrupted);
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::english).text("noSuchField"), std::nullopt);
}

TEST(AppCopy, TheRecordIsChosenByLanguageWithJapaneseAsTheLastBranch)
{
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::simplifiedChinese).connectTab, "连接");
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::english).connectTab, "Connect");
    // Equal addresses show that the cast value 7 reaches the Japanese record itself, not just a
    // record with the same texts.
    EXPECT_EQ(&AppCopy::forLanguage(AppLanguage::japanese), &AppCopy::forLanguage(static_cast<AppLanguage>(7)));
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::japanese).connectTab, "接続");
}

// Compares the three languages pairwise, because a text equal in two of them may have been left
// untranslated. A field listed in sameAcross is exempt from all three comparisons, even if only
// two of its texts agree.
TEST(AppCopy, NoTextFallsBackToAnotherLanguage)
{
    // Fields whose wording is the same in two languages by nature (network names, a shared ideograph word).
    const std::set<std::string_view> sameAcross{"dnsShield", "dnsLeakProtection", "supportCodeEnding"};
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    for (std::string_view name : AppCopy::fieldNames) {
        if (sameAcross.contains(name))
            continue;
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
            // The dereference relies on text() knowing each name in fieldNames; an unknown name
            // would give nullopt.
            const std::string_view text = *copy.text(name);
            // The product name is checked by exclusion: Chinese texts must not hold the Latin
            // spelling, and English and Japanese texts must not hold the Chinese one. The search
            // is case-sensitive.
            if (language == AppLanguage::simplifiedChinese) {
                EXPECT_EQ(text.find("korvelVPN"), std::string_view::npos) << name;
            } else {
                EXPECT_EQ(text.find("科维"), std::string_view::npos) << name;
            }
            EXPECT_EQ(text.find("..."), std::string_view::npos) << name << ": use the ellipsis character";
            EXPECT_EQ(text.find('\''), std::string_view::npos) << name << ": use the typographic apostrophe";
            EXPECT_EQ(text.find('\n'), std::string_view::npos) << name;
            EXPECT_EQ(text.find('%'), std::string_view::npos) << name << ": texts hold no placeholders";
        }
    }
    EXPECT_EQ(zh.openMainWindow, "打开科维VPN");
}

TEST(AppCopy, NumbersInsideTextsReadTheSameInEveryLanguage)
{
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    // The limits agree while the typography differs: Chinese writes 4000 without a comma, English
    // and Japanese write 4,000, and Japanese joins the range with a wave dash.
    EXPECT_EQ(zh.supportSubjectRequirement, "主题请填写 2–120 个字符。");
    EXPECT_EQ(en.supportSubjectRequirement, "Enter 2–120 characters for the subject.");
    EXPECT_EQ(ja.supportSubjectRequirement, "件名は2〜120文字で入力してください。");
    EXPECT_EQ(zh.supportMessageRequirement, "问题描述请填写 2–4000 个字符。");
    EXPECT_EQ(en.supportMessageRequirement, "Enter 2–4,000 characters for the message.");
    EXPECT_EQ(ja.supportMessageRequirement, "問題の内容は2〜4,000文字で入力してください。");
    EXPECT_EQ(zh.pause5, "暂停 5 分钟");
    EXPECT_EQ(en.pause30, "Pause 30 min");
    // The field is named in minutes but this text is in hours: 120 / 60 = 2.
    EXPECT_EQ(ja.pause120, "2時間停止");
}

TEST(AppCopy, SharedWordingStaysInSeparateFields)
{
    // Two fields whose texts are equal in the given language.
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
        // Confirms that the pair still shares its wording; once the texts differ, the pair no
        // longer exercises this case and belongs off the list.
        EXPECT_EQ(copy.text(pair.first), copy.text(pair.second)) << pair.first << " and " << pair.second;
        // Giving one of them another wording in the language file leaves the other as it was.
        for (const auto& [reworded, kept] : {std::pair(pair.first, pair.second), std::pair(pair.second, pair.first)}) {
            // Edits one key of a fresh copy, in both directions. For the English pair,
            // "connectTab" becomes "Reworded" while "connect" must still read "Connect", and then
            // the other way round.
            JsonValue edited = texts;
            edited[reworded] = "Reworded";
            const AppCopy read = AppCopy::decode(edited);
            EXPECT_EQ(read.text(reworded), "Reworded") << reworded;
            EXPECT_EQ(read.text(kept), copy.text(kept)) << "rewording " << reworded << " changed " << kept;
        }
    }
}

} // namespace
} // namespace korvel
