#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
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
    std::size_t scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app)) {
        if (!entry.is_regular_file())
            continue;
        const auto relative = entry.path().lexically_relative(texts);
        if (!relative.empty() && *relative.begin() != "..")
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        ++scanned;
        for (std::size_t line : linesWithChineseOrJapanese(bytes.str()))
            ADD_FAILURE() << entry.path().lexically_relative(source).string() << ":" << line
                          << ": Chinese or Japanese text belongs in app/copy/texts";
    }
    EXPECT_GT(scanned, 100u) << "the application's sources were not found under " << app;
}

} // namespace
} // namespace korvel
