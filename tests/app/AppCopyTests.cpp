#include "app/views/AccountPrivacyCopy.h"
#include "app/views/AppCopy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvel {
namespace {

const AppLanguage languages[] = {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese};

TEST(AppCopy, EveryFieldHasATextInEveryLanguage)
{
    std::set<std::string_view> names;
    for (const auto& [name, member] : AppCopy::fields())
        names.insert(name);
    EXPECT_EQ(names.size(), AppCopy::fieldCount);
    for (AppLanguage language : languages) {
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const auto& [name, member] : AppCopy::fields()) {
            EXPECT_FALSE((copy.*member).empty()) << name << " is empty in " << rawValue(language);
        }
    }
}

TEST(AppCopy, PrivacyTextsAreCompleteToo)
{
    for (AppLanguage language : languages) {
        const auto& copy = AccountPrivacyCopy::forLanguage(language);
        for (const auto& [name, member] : AccountPrivacyCopy::fields()) {
            EXPECT_FALSE((copy.*member).empty()) << name << " is empty in " << rawValue(language);
        }
    }
}

TEST(AppCopy, TheRecordIsChosenByLanguageWithJapaneseAsTheLastBranch)
{
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::simplifiedChinese).connectTab, "连接");
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::english).connectTab, "Connect");
    EXPECT_EQ(&AppCopy::forLanguage(AppLanguage::japanese), &AppCopy::forLanguage(static_cast<AppLanguage>(7)));
    EXPECT_EQ(AppCopy::forLanguage(AppLanguage::japanese).connectTab, "接続");
}

TEST(AppCopy, NoTextFallsBackToAnotherLanguage)
{
    // Fields whose wording is the same in two languages by nature (network names, a shared ideograph word).
    const std::set<std::string_view> sameAcross{"dnsShield", "dnsLeakProtection", "supportCodeEnding"};
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    for (const auto& [name, member] : AppCopy::fields()) {
        if (sameAcross.contains(name))
            continue;
        EXPECT_NE(zh.*member, en.*member) << name;
        EXPECT_NE(ja.*member, en.*member) << name;
        EXPECT_NE(zh.*member, ja.*member) << name;
    }
}

TEST(AppCopy, ProductNameAndTypographyFollowTheLanguage)
{
    const AppCopy& zh = AppCopy::forLanguage(AppLanguage::simplifiedChinese);
    for (AppLanguage language : languages) {
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const auto& [name, member] : AppCopy::fields()) {
            const std::string_view text = copy.*member;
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
    EXPECT_EQ(zh.supportSubjectRequirement, "主题请填写 2–120 个字符。");
    EXPECT_EQ(en.supportSubjectRequirement, "Enter 2–120 characters for the subject.");
    EXPECT_EQ(ja.supportSubjectRequirement, "件名は2〜120文字で入力してください。");
    EXPECT_EQ(zh.supportMessageRequirement, "问题描述请填写 2–4000 个字符。");
    EXPECT_EQ(en.supportMessageRequirement, "Enter 2–4,000 characters for the message.");
    EXPECT_EQ(ja.supportMessageRequirement, "問題の内容は2〜4,000文字で入力してください。");
    EXPECT_EQ(zh.pause5, "暂停 5 分钟");
    EXPECT_EQ(en.pause30, "Pause 30 min");
    EXPECT_EQ(ja.pause120, "2時間停止");
}

TEST(AppCopy, SharedWordingStaysInSeparateFields)
{
    const auto member = [](std::string_view name) {
        for (const auto& [fieldName, fieldMember] : AppCopy::fields()) {
            if (fieldName == name)
                return fieldMember;
        }
        ADD_FAILURE() << "no field " << name;
        return AppCopy::fields()[0].second;
    };
    struct Pair {
        AppLanguage language;
        std::string_view first;
        std::string_view second;
    };
    const Pair pairs[] = {
        {AppLanguage::japanese, "protectionLine", "humanHint"},
        {AppLanguage::japanese, "serviceCare", "journeySupportTitle"},
        {AppLanguage::japanese, "newAccountRecoveryTitle", "saveRecoveryDetails"},
        {AppLanguage::english, "connectTab", "connect"},
        {AppLanguage::english, "dnsLeakProtection", "dnsShield"},
    };
    for (const auto& pair : pairs) {
        const AppCopy& copy = AppCopy::forLanguage(pair.language);
        const auto first = member(pair.first);
        const auto second = member(pair.second);
        EXPECT_EQ(copy.*first, copy.*second) << pair.first << " and " << pair.second << " share a wording";
        // Rewording one, through the same table the texts are read by, leaves the other as it was.
        AppCopy edited = copy;
        edited.*first = "X";
        EXPECT_EQ(edited.*second, copy.*second) << pair.first << " rewords " << pair.second;
        edited = copy;
        edited.*second = "Y";
        EXPECT_EQ(edited.*first, copy.*first) << pair.second << " rewords " << pair.first;
    }
}

} // namespace
} // namespace korvel
