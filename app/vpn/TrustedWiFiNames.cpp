/*
 * Cleans Wi-Fi names, refuses those shaped like links, addresses or identifiers, and keeps the
 * accepted ones as one text in the credential store. Text from outside is split into lines, each
 * line is normalized, repeats are dropped and the rest is joined again; loading, saving and
 * removing all go through this round trip. Loading also moves a value left in the preferences,
 * which is deleted only once it is no longer needed.
 */
#include "app/vpn/TrustedWiFiNames.h"

#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace korvel {
namespace {

bool isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Control (Cc, Cf), newline and illegal (unassigned or noncharacter) scalars are removed outright.
bool isRemoved(char32_t c)
{
    if (isNewline(c) || QChar::isNonCharacter(c))
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_NotAssigned:
    case QChar::Other_Surrogate:
        return true;
    default:
        return false;
    }
}

bool isTrimmed(char32_t c)
{
    // Tabs and newlines matter when a raw name is passed to isRejectedTrustedWiFiName; normalizing
    // has already removed them before it trims.
    return isNewline(c) || c == 0x09 || QChar::category(c) == QChar::Separator_Space;
}

std::u32string toScalars(const std::string& text)
{
    const auto ucs4 = QString::fromStdString(text).toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

std::string toUtf8(const std::u32string& scalars)
{
    return QString::fromUcs4(scalars.data(), static_cast<qsizetype>(scalars.size())).toStdString();
}

std::u32string trimmed(const std::u32string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(const std::string& text)
{
    for (char c : text)
        if (!isHexDigit(c))
            return false;
    return true;
}

// Split at every separator, keeping empty pieces.
std::vector<std::string> pieces(const std::string& text, char separator)
{
    // Starting with one piece makes the count separators plus one: "a--b" gives "a", "" and "b",
    // and an empty text gives one empty piece. The shape tests rely on these counts.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == separator)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// Names are the same when canonically equivalent; case counts.
std::string comparable(const std::string& name)
{
    return QString::fromStdString(name).normalized(QString::NormalizationForm_C).toStdString();
}

std::vector<std::string> canonicalList(const std::vector<std::string>& texts)
{
    std::vector<std::string> names;
    std::vector<std::string> seen;
    for (const auto& text : texts) {
        auto name = normalizedTrustedWiFiName(text);
        if (name.empty())
            continue;
        // The composed form serves for comparison alone; the list keeps the first spelling met.
        auto key = comparable(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(std::move(key));
        names.push_back(std::move(name));
        // Refused and repeated names do not count toward the limit; further names are dropped
        // without notice.
        if (names.size() == trustedWiFiNamesMaximumCount)
            break;
    }
    return names;
}

std::vector<std::string> splitLines(const std::string& storage)
{
    std::vector<std::string> lines;
    std::u32string current;
    for (char32_t c : toScalars(storage)) {
        // Splitting must come before normalizing, which would delete the newline and fuse "Home"
        // and "Cafe" into "HomeCafe". Empty lines are skipped, so CR LF acts as one break.
        if (isNewline(c)) {
            if (!current.empty())
                lines.push_back(toUtf8(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        lines.push_back(toUtf8(current));
    return lines;
}

std::string canonicalStorage(const std::string& storage)
{
    // Accepted names hold no newline, so the joined text splits back into the same list and a
    // second pass changes nothing.
    return encodeTrustedWiFiNames(decodeTrustedWiFiNames(storage));
}

} // namespace

std::string normalizedTrustedWiFiName(const std::string& text)
{
    std::u32string cleaned;
    for (char32_t c : toScalars(text))
        if (!isRemoved(c))
            cleaned.push_back(c);
    // Trimmed after the removal, since a dropped invisible character can expose a space at the
    // edge. The limit counts UTF-8 bytes: ten three-byte characters make 30 and fit, eleven make
    // 33 and are refused.
    const auto name = toUtf8(trimmed(cleaned));
    // Refused, never shortened.
    if (name.size() > trustedWiFiNameMaximumBytes || isRejectedTrustedWiFiName(name))
        return {};
    return name;
}

bool isRejectedTrustedWiFiName(const std::string& name)
{
    // Lowercased and trimmed for the tests alone; the stored name keeps its case.
    const auto lowered = QString::fromStdString(toUtf8(trimmed(toScalars(name)))).toLower().toStdString();
    if (lowered.empty())
        return false;
    return lowered.find("://") != std::string::npos || looksLikeEmailAddress(lowered) ||
           looksLikeIPv4Address(lowered) || looksLikeIPv6Address(lowered) || looksLikeHardwareAddress(lowered) ||
           looksLikeUUID(lowered);
}

bool looksLikeEmailAddress(const std::string& name)
{
    const auto parts = pieces(name, '@');
    // "cafe@home" is not matched, as no dot follows the @.
    return parts.size() == 2 && !parts[0].empty() && !parts[1].empty() && parts[1].find('.') != std::string::npos &&
           name.find(' ') == std::string::npos;
}

bool looksLikeIPv4Address(const std::string& name)
{
    const auto parts = pieces(name, '.');
    if (parts.size() != 4)
        return false;
    for (const auto& part : parts) {
        // An optional sign, then digits that fit a signed 64-bit integer.
        std::size_t digits = part.empty() || (part[0] != '+' && part[0] != '-') ? 0 : 1;
        // Stops an empty part and a lone sign, which also makes reading part[0] below valid.
        if (digits == part.size())
            return false;
        for (std::size_t i = digits; i < part.size(); ++i)
            if (part[i] < '0' || part[i] > '9')
                return false;
        std::int64_t value = 0;
        // from_chars accepts a minus but not a plus, so the plus is skipped. "+7" and "007" both
        // read as 7, and "-0" as 0.
        const char* begin = part.data() + (part[0] == '+' ? 1 : 0);
        const auto [end, error] = std::from_chars(begin, part.data() + part.size(), value);
        // A number too large for 64 bits sets the error; 256 and -1 parse but fall outside the
        // range.
        if (error != std::errc() || end != part.data() + part.size() || value < 0 || value > 255)
            return false;
    }
    return true;
}

bool looksLikeIPv6Address(const std::string& name)
{
    std::size_t colons = 0;
    for (char c : name) {
        if (c == ':')
            ++colons;
        else if (!isHexDigit(c))
            return false;
    }
    // Two colons among hex digits are enough, so "a:b:c" matches, while a plain hex word does not.
    return colons >= 2;
}

bool looksLikeHardwareAddress(const std::string& name)
{
    for (char separator : {':', '-'}) {
        const auto parts = pieces(name, separator);
        if (parts.size() != 6)
            continue;
        bool matches = true;
        for (const auto& part : parts)
            matches = matches && part.size() == 2 && allHex(part);
        if (matches)
            return true;
    }
    // The form without separators: any twelve hex digits, such as "aabbccddeeff".
    return name.size() == 12 && allHex(name);
}

bool looksLikeUUID(const std::string& name)
{
    const auto parts = pieces(name, '-');
    static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    if (parts.size() != 5)
        return false;
    for (std::size_t i = 0; i < 5; ++i)
        if (parts[i].size() != lengths[i] || !allHex(parts[i]))
            return false;
    return true;
}

std::vector<std::string> decodeTrustedWiFiNames(const std::string& storage)
{
    return canonicalList(splitLines(storage));
}

std::string encodeTrustedWiFiNames(const std::vector<std::string>& names)
{
    std::string out;
    // The list is cleaned here too, so a caller may pass raw names, repeats or more than the
    // maximum.
    for (const auto& name : canonicalList(names)) {
        if (!out.empty())
            out.push_back('\n');
        out += name;
    }
    return out;
}

std::string loadTrustedWiFiNamesStorage(platform::UserDefaults& defaults, const KorvelCredentialStore& store)
{
    // The credential item wins: when it exists, the old preference is deleted without being read.
    // The item is rewritten only if its canonical form differs.
    if (const auto stored = store.string(credentialitems::trustedWiFiNames.name)) {
        auto canonical = canonicalStorage(*stored);
        if (canonical != *stored)
            store.set(canonical, credentialitems::trustedWiFiNames.name);
        defaults.removeObject(preferences::trustedWiFiNames.key);
        return canonical;
    }
    const auto legacy = defaults.string(preferences::trustedWiFiNames.key);
    if (!legacy)
        return {};
    auto canonical = canonicalStorage(*legacy);
    // Nothing usable was left in the old value, so there is nothing to move and both places are
    // cleared.
    if (canonical.empty()) {
        store.remove(credentialitems::trustedWiFiNames.name);
        defaults.removeObject(preferences::trustedWiFiNames.key);
        return {};
    }
    // A failed move leaves the old value for the next load to try again.
    if (!store.set(canonical, credentialitems::trustedWiFiNames.name))
        return {};
    defaults.removeObject(preferences::trustedWiFiNames.key);
    return canonical;
}

std::vector<std::string> loadTrustedWiFiNames(platform::UserDefaults& defaults, const KorvelCredentialStore& store)
{
    return decodeTrustedWiFiNames(loadTrustedWiFiNamesStorage(defaults, store));
}

void saveTrustedWiFiNamesStorage(const std::string& storage, platform::UserDefaults& defaults,
                                 const KorvelCredentialStore& store)
{
    const auto canonical = canonicalStorage(storage);
    if (canonical.empty()) {
        store.remove(credentialitems::trustedWiFiNames.name);
    } else if (!store.set(canonical, credentialitems::trustedWiFiNames.name)) {
        // Returning before the removal below is what keeps the old preference after a failed
        // write.
        return;
    }
    defaults.removeObject(preferences::trustedWiFiNames.key);
}

std::string removingTrustedWiFiName(const std::string& name, const std::string& storage)
{
    const auto removed = normalizedTrustedWiFiName(name);
    auto names = decodeTrustedWiFiNames(storage);
    // A name that normalizes to nothing removes no entry; the storage still comes back in
    // canonical form.
    if (!removed.empty()) {
        const auto key = comparable(removed);
        std::erase_if(names, [&](const std::string& candidate) { return comparable(candidate) == key; });
    }
    return encodeTrustedWiFiNames(names);
}

bool isSameTrustedWiFiName(const std::string& a, const std::string& b)
{
    // Neither side is cleaned or trimmed here: "Cafe" and "cafe" differ, as do "Cafe" and "Cafe ",
    // while a composed and a decomposed accent are equal.
    return comparable(a) == comparable(b);
}

} // namespace korvel
