// The member-by-member canonical writer against canonicalJson of the same object built as a JsonValue.
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct CanonicalInner {
    std::string name;
    std::int64_t count = 0;
    JsonValue encode() const { return JsonObjectWriter().set("name", name).set("count", count).take(); }
};

// A record that lists its members to the canonical writer itself, with one shared inner record.
struct CanonicalOuter {
    std::string text;
    double rate = 0;
    bool flag = false;
    std::vector<std::string> list;
    std::optional<CanonicalInner> inner;
    CanonicalInner other;

    template <class Writer> void writeMembers(Writer& w) const
    {
        w.set("text", text)
            .set("Zeta", rate)
            .set("flag", flag)
            .set("list10", list)
            .set("list9", list)
            .setOrNull("inner", inner)
            .set("other", other)
            .set("literal", "a/b");
    }
    JsonValue encode() const
    {
        JsonObjectWriter w;
        writeMembers(w);
        return w.take();
    }
    void writeCanonical(CanonicalJsonObjectWriter& w) const { writeMembers(w); }
};

TEST(CanonicalJsonObjectWriter, WritesTheBytesOfTheWholeObjectWrite)
{
    CanonicalOuter plain;
    CanonicalOuter escapes;
    escapes.text = "quote \" backslash \\ slash / tab \t nul " + std::string(1, '\0') + " \x1f end";
    escapes.rate = 0.1;
    escapes.flag = true;
    escapes.list = {"", "東京", "emoji \xF0\x9F\x98\x80", "a\nb"};
    escapes.inner = CanonicalInner{"Ünïcode", -7};
    escapes.other = CanonicalInner{"", std::numeric_limits<std::int64_t>::max()};

    for (const CanonicalOuter* value : {&plain, &escapes}) {
        const std::string expected = canonicalJson(value->encode());
        EXPECT_EQ(canonicalJsonText(*value), expected);

        CanonicalTextCache cache;
        cache.share(value->other);
        cache.share(value->text); // a string at an address shared with no record
        EXPECT_EQ(canonicalJsonText(*value, &cache), expected);
        // The second write takes the kept texts.
        EXPECT_EQ(canonicalJsonText(*value, &cache), expected);
        EXPECT_EQ(canonicalJsonText(value->other, &cache), canonicalJson(value->other.encode()));
    }
}

TEST(CanonicalJsonObjectWriter, EmptyObjectsAndRepeatedKeys)
{
    EXPECT_EQ(CanonicalJsonObjectWriter().take(), "{}");

    const std::string first = "first";
    const std::string last = "last";
    const std::int64_t one = 1;
    CanonicalJsonObjectWriter w;
    w.set("b", first).set("a", one).set("b", last);
    EXPECT_EQ(w.take(), canonicalJson(JsonObjectWriter().set("b", first).set("a", one).set("b", last).take()));
}

TEST(CanonicalJsonObjectWriter, SharedTextIsKeptByAddressAndType)
{
    CanonicalInner inner{"kept", 1};
    CanonicalTextCache cache;
    cache.share(inner);
    const std::string before = canonicalJsonText(inner, &cache);
    inner.name = "changed";
    // The cache holds the first text for the life of one check; values must not change meanwhile.
    EXPECT_EQ(canonicalJsonText(inner, &cache), before);
    // The first member has the record's address but not its type: it is written afresh.
    EXPECT_EQ(canonicalJsonText(inner.name, &cache), "\"changed\"");
    EXPECT_EQ(canonicalJsonText(inner), canonicalJson(inner.encode()));
}

TEST(CanonicalJsonObjectWriter, FailsAsTheWholeObjectWriteDoes)
{
    struct Case {
        const char* name;
        CanonicalOuter value;
    };
    std::vector<Case> cases(3);
    cases[0].name = "invalid UTF-8";
    cases[0].value.text = "bad \xC3";
    cases[1].name = "non-finite double";
    cases[1].value.rate = std::numeric_limits<double>::infinity();
    // Both: the member sorted first ("flag" ... "text" ... "Zeta") fails first in either writer.
    cases[2].name = "both";
    cases[2].value.other.name = "\xFF";
    cases[2].value.rate = std::numeric_limits<double>::quiet_NaN();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        try {
            (void)canonicalJson(c.value.encode());
            FAIL() << "the whole-object write did not fail";
        } catch (const EncodingError& e) {
            expected = e.errorDescription();
        }
        CanonicalTextCache cache;
        cache.share(c.value.other);
        try {
            (void)canonicalJsonText(c.value, &cache);
            FAIL() << "the member writer did not fail";
        } catch (const EncodingError& e) {
            EXPECT_EQ(e.errorDescription(), expected);
        }
    }
}

} // namespace
} // namespace korvel
