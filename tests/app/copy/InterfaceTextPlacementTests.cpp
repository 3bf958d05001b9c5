#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

// Kana, CJK ideographs (extension A and the unified block) and the full-width forms: the scripts of the Chinese
// and Japanese texts, which belong in app/copy/texts only.
bool isChineseOrJapanese(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// The 1-based numbers of the lines holding such a character, comments included. Bytes that are no UTF-8 are
// skipped one at a time.
std::vector<std::size_t> linesWithChineseOrJapanese(std::string_view text)
{
    std::vector<std::size_t> lines;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = valid && (next >> 6) == 0x2;
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            ++i;
            continue;
        }
        if (c == U'\n')
            ++line;
        else if (isChineseOrJapanese(c) && (lines.empty() || lines.back() != line))
            lines.push_back(line);
        i += length;
    }
    return lines;
}

// Hands each regular file under the folder to `scan` with its bytes; the number of files it scanned (those it did
// not refuse by returning false).
std::size_t forEachFile(const std::filesystem::path& folder,
                        const std::function<bool(const std::filesystem::path&, const std::string&)>& scan)
{
    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        if (scan(entry.path(), bytes.str()))
            ++scanned;
    }
    return scanned;
}

TEST(InterfaceTextPlacement, TheScanFindsChineseAndJapaneseOnly)
{
    const struct {
        const char* text;
        std::vector<std::size_t> lines;
    } cases[] = {
        {"return \"korvelVPN\";", {}},
        {"return \"\xe7\xa7\x91\xe7\xbb\xb4VPN\";", {1}}, // 科维VPN
        {"a\n// \xe3\x81\x93\xe3\x81\xae\n", {2}},        // この, in a comment
        {"x\ny\n\"\xe3\x83\xad\xe3\x83\xb3\"", {3}},      // ロン, katakana
        {"\"\xef\xbc\x9a\"\n\"\xe3\x80\x81\"", {1}},      // full-width colon; 、 is punctuation
        {"\"\xe6\x9d\xb1\xe4\xba\xac\" \"\xe6\x9d\xb1\"\n\"\xe6\x9d\xb1\"", {1, 2}}, // one entry per line
        {"\"Z\xc3\xbcrich \xc2\xb7 \xe2\x80\x94 \xe2\x80\x99\"", {}},                // Latin, middle dot, dashes
        {"\xe7\xa7", {}},                                                            // cut short
        {"\xe7\x41\x91", {}},                                                        // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(linesWithChineseOrJapanese(c.text), c.lines) << c.text;
}

TEST(InterfaceTextPlacement, NoChineseOrJapaneseInTheApplicationOutsideItsTexts)
{
    const std::filesystem::path source(KORVEL_SOURCE_DIR);
    const std::filesystem::path app = source / "app";
    const std::filesystem::path texts = app / "copy" / "texts";
    ASSERT_TRUE(std::filesystem::is_directory(texts)) << texts;
    const std::size_t scanned = forEachFile(app, [&](const std::filesystem::path& path, const std::string& text) {
        const auto relative = path.lexically_relative(texts);
        if (!relative.empty() && *relative.begin() != "..")
            return false;
        for (std::size_t line : linesWithChineseOrJapanese(text))
            ADD_FAILURE() << path.lexically_relative(source).string() << ":" << line
                          << ": Chinese or Japanese text belongs in app/copy/texts";
        return true;
    });
    EXPECT_GT(scanned, 100u) << "the application's sources were not found under " << app;
}

// The lines where an English word is handed as a literal to what a person reads or hears: an accessible name, a
// tooltip, a widget's text. Those come from the language files; a literal would read the same in every language.
// Markup that wraps a text from the files (a literal starting with "<") is no text of its own.
std::vector<std::size_t> linesWithLiteralInterfaceText(const std::string& text)
{
    static const std::regex literal(
        R"re(\b(setAccessibleName|setToolTip|setText)\s*\(\s*)re"
        R"re((QStringLiteral\s*\(|QString\s*\(|QLatin1String\s*\(|QString::fromUtf8\s*\(|)re"
        R"re(platform::qs\s*\(|qs\s*\(|tr\s*\()?\s*(u8)?"(?!<)[^"\n]*[A-Za-z]{2})re");
    std::vector<std::size_t> lines;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
        const auto offset = static_cast<std::size_t>(it->position());
        lines.push_back(1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n')));
    }
    return lines;
}

TEST(InterfaceTextPlacement, TheLiteralScanFindsEnglishWordsHandedToTheInterface)
{
    const struct {
        const char* text;
        std::vector<std::size_t> lines;
    } cases[] = {
        {"back->setAccessibleName(QStringLiteral(\"Back\"));", {1}},
        {"a\nb->setToolTip(\n    \"Copy\");", {2}},
        {"label->setText(qs(\"Protected\"));", {1}},
        {"label->setText(QString::fromUtf8(\"Hi there\"));", {1}},
        {"back->setText(QStringLiteral(\"\u2039\"));", {}},                     // a sign, no word
        {"label->setText(qs(copy.connect));", {}},                              // from the texts
        {"label->setText(QStringLiteral(\"%1 %2\").arg(a, b));", {}},           // only markers
        {"setObjectName(QStringLiteral(\"navigation-back\"));", {}},            // no interface text
        {"terms->setText(QStringLiteral(\"<a href=\\\"%1\\\">%2</a>\"));", {}}, // markup around a text
    };
    for (const auto& c : cases)
        EXPECT_EQ(linesWithLiteralInterfaceText(c.text), c.lines) << c.text;
}

TEST(InterfaceTextPlacement, NoEnglishLiteralHandedToTheInterfaceInTheApplication)
{
    const std::filesystem::path source(KORVEL_SOURCE_DIR);
    const std::filesystem::path app = source / "app";
    const std::size_t scanned = forEachFile(app, [&](const std::filesystem::path& path, const std::string& text) {
        if (path.extension() != ".cpp" && path.extension() != ".h")
            return false;
        for (std::size_t line : linesWithLiteralInterfaceText(text))
            ADD_FAILURE() << path.lexically_relative(source).string() << ":" << line
                          << ": an interface text belongs in app/copy/texts";
        return true;
    });
    EXPECT_GT(scanned, 100u) << "the application's sources were not found under " << app;
}

} // namespace
} // namespace korvel
