/*
 * Checks how the app language is chosen, stored and announced. appLanguage::resolve picks a
 * language from a stored value and the system's list, AppLanguageStore writes the outcome to the
 * defaults, and appLanguage::current and AppCopy::current read it back from there. The store tests
 * share the fixture's defaults, so whatever a test puts there before it constructs a store decides
 * how that store starts.
 */
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/copy/AppLanguageStore.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <optional>

namespace korvel {
namespace {

struct ResolveCase {
    const char* name;
    // Empty when nothing was stored. A value that is not exactly a raw value is treated the same
    // way.
    std::optional<std::string> stored;
    // In order of preference; only the first entry is looked at.
    std::vector<std::string> preferred;
    AppLanguage expected;
};

TEST(AppLanguageResolve, StoredChoiceThenFirstPreferredLanguageByPrefixElseEnglish)
{
    // The two inputs are matched differently: a stored value exactly, a system tag by prefix
    // without regard to case. Stored "JA" is therefore passed over and zh-Hans-CN decides, while
    // the system tag "ZH-Hans" is accepted.
    const std::vector<ResolveCase> cases{
        {"stored ja beats a Chinese system", "ja", {"zh-Hans-CN"}, AppLanguage::japanese},
        {"stored zh-Hans", "zh-Hans", {"en-US"}, AppLanguage::simplifiedChinese},
        {"stored en", "en", {"ja-JP"}, AppLanguage::english},
        {"stored JA is not exact", "JA", {"zh-Hans-CN"}, AppLanguage::simplifiedChinese},
        {"stored fr is unknown", "fr", {"ja-JP"}, AppLanguage::japanese},
        {"stored zh-hans has the wrong case", "zh-hans", {"en-US"}, AppLanguage::english},
        {"stored empty text", "", {"ja-JP"}, AppLanguage::japanese},
        {"Traditional Chinese gives Simplified", std::nullopt, {"zh-Hant-TW", "en-US"}, AppLanguage::simplifiedChinese},
        {"prefix test ignores case", std::nullopt, {"ZH-Hans"}, AppLanguage::simplifiedChinese},
        {"only the first entry counts", std::nullopt, {"en-US", "ja-JP"}, AppLanguage::english},
        {"an unsupported first entry gives English", std::nullopt, {"fr-FR", "ja-JP"}, AppLanguage::english},
        {"Japanese", std::nullopt, {"ja-JP"}, AppLanguage::japanese},
        {"no languages at all", std::nullopt, {}, AppLanguage::english},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appLanguage::resolve(c.stored, c.preferred), c.expected) << c.name;
    }
}

TEST(AppLanguageResolve, RawValuesDisplayNamesAndCoding)
{
    // Compares the order of the cases as well as their number.
    EXPECT_EQ(allCases<AppLanguage>(),
              (std::array{AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}));
    EXPECT_EQ(rawValue(AppLanguage::simplifiedChinese), "zh-Hans");
    EXPECT_EQ(appLanguage::id(AppLanguage::japanese), "ja");
    EXPECT_EQ(appLanguage::displayName(AppLanguage::simplifiedChinese), "简体中文");
    EXPECT_EQ(appLanguage::displayName(AppLanguage::english), "English");
    EXPECT_EQ(appLanguage::displayName(AppLanguage::japanese), "日本語");

    EXPECT_EQ(JsonCoder<AppLanguage>::encode(AppLanguage::japanese), JsonValue("ja"));
    EXPECT_EQ(JsonCoder<AppLanguage>::decode(JsonValue("zh-Hans")), AppLanguage::simplifiedChinese);
    // Decoding is stricter than resolve: "zh" would do as the start of a system tag, but here only
    // a full raw value is accepted.
    EXPECT_THROW(JsonCoder<AppLanguage>::decode(JsonValue("zh")), DecodingError);
    EXPECT_THROW(JsonCoder<AppLanguage>::decode(JsonValue(1)), DecodingError);
}

class AppLanguageStoreTest : public AppViewTest {};

TEST_F(AppLanguageStoreTest, FirstStartWritesTheResolvedLanguageAndKeepsItWhenTheSystemChanges)
{
    {
        // The inner block destroys this store before the next one is built, as between two starts
        // of the app; only the defaults carry over.
        AppLanguageStore store(*defaults, {"ja-JP"});
        EXPECT_EQ(store.selection(), AppLanguage::japanese);
        EXPECT_EQ(defaults->string(preferences::appLanguage.key), "ja");
    }
    // The system list alone would give English, so Japanese can only come from the stored "ja".
    AppLanguageStore nextStart(*defaults, {"en-US"});
    EXPECT_EQ(nextStart.selection(), AppLanguage::japanese);
}

TEST_F(AppLanguageStoreTest, AnInvalidStoredValueIsReplacedByTheResolvedOne)
{
    // Has to be set before the store is constructed, since the constructor reads the value and
    // replaces it.
    defaults->set(preferences::appLanguage.key, "JA");
    AppLanguageStore store(*defaults, {"zh-Hant-TW"});
    EXPECT_EQ(store.selection(), AppLanguage::simplifiedChinese);
    EXPECT_EQ(defaults->string(preferences::appLanguage.key), "zh-Hans");
}

TEST_F(AppLanguageStoreTest, TheDefaultsHoldTheNewLanguageBeforeObserversAreTold)
{
    AppLanguageStore store(*defaults, {"ja-JP"});
    std::vector<std::string> storedWhenTold;
    std::vector<std::string> copyWhenTold;
    // Despite the signal's name, the defaults already hold the new value when it is sent.
    QObject::connect(&store, &ObservableObject::objectWillChange, [&] {
        storedWhenTold.push_back(defaults->string(preferences::appLanguage.key).value_or("none"));
    });
    // The copy is read inside the observer, because reading it after setSelection would not show
    // what a view sees while it is being told.
    QObject::connect(&store, &ObservableObject::didChange, [&](const QString& property) {
        EXPECT_EQ(property, "selection");
        copyWhenTold.push_back(std::string(AppCopy::current().connectTab));
    });

    store.setSelection(AppLanguage::english);

    EXPECT_EQ(store.selection(), AppLanguage::english);
    // One element also means one notification; a second would add another "en".
    EXPECT_EQ(storedWhenTold, std::vector<std::string>{"en"});
    // A view drawn because of the change builds English texts.
    EXPECT_EQ(copyWhenTold, std::vector<std::string>{"Connect"});
}

TEST_F(AppLanguageStoreTest, ChoosingTheSelectedLanguageWritesNothingAndTellsNoOne)
{
    // Constructed before the observers are connected, so the store's own first write is not
    // counted.
    AppLanguageStore store(*defaults, {"en-US"});
    int writes = 0;
    int notifications = 0;
    QObject::connect(defaults.get(), &platform::UserDefaults::valueChanged, [&] { ++writes; });
    QObject::connect(&store, &ObservableObject::objectWillChange, [&] { ++notifications; });

    store.setSelection(AppLanguage::english);

    EXPECT_EQ(writes, 0);
    EXPECT_EQ(notifications, 0);
}

// No store is involved: current must follow the defaults directly, so a remembered first answer
// would fail at the second language.
TEST_F(AppLanguageStoreTest, CurrentReadsTheStandardDefaultsAnewOnEveryCall)
{
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(appLanguage::current(), AppLanguage::japanese);
    useLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(appLanguage::current(), AppLanguage::simplifiedChinese);
    EXPECT_EQ(AppCopy::current().settingsTab, "设置");
}

TEST(AppLanguagePreferred, SystemLanguagesAreTagsWithHyphens)
{
    // Uses the real settings of the machine running the test, so it checks only the form: ja-JP,
    // not ja_JP. An empty list passes.
    for (const auto& tag : appLanguage::preferredSystemLanguages()) {
        EXPECT_EQ(tag.find('_'), std::string::npos) << tag;
    }
}

} // namespace
} // namespace korvel
