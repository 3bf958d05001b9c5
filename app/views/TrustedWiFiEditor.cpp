/*
 * Cleans, checks, stores and shows a list of trusted Wi-Fi names. Typed and stored text goes
 * through one filter, normalizedTrustedWiFiName, and canonicalList adds the duplicate and count
 * limits, so decoding, encoding, loading and saving agree on one form. Loading and saving keep
 * that form in the credential store and clear the preference value under the same key when it is
 * no longer needed. The widget is built from a draft and a list as they stand at that moment; it
 * writes the draft back through its binding and reports clicks through callbacks, so a changed
 * list needs a new editor.
 */
#include "app/views/TrustedWiFiEditor.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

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
    // Private-use characters fall to the default and stay. Format characters go, so a name with a
    // zero-width joiner (U+200D) is stored without it.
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

// A tab is a control character, so normalizedTrustedWiFiName has dropped it before trimming; it
// counts here for isRejectedTrustedWiFiName, which trims text that may not have been cleaned.
bool isTrimmed(char32_t c)
{
    return isNewline(c) || c == 0x09 || QChar::category(c) == QChar::Separator_Space;
}

std::u32string toScalars(const std::string& text)
{
    // Work on whole code points: in the UTF-16 of a QString, a character above U+FFFF is two units
    // and could not be classified one unit at a time.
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

// True for an empty string, so callers check the length as well.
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
    // Starting with one empty piece keeps out.back() valid and makes n separators give n + 1
    // pieces: "1..2" split at '.' gives "1", "" and "2".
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

// Keeps the order of the input and the first spelling of a repeated name. Refused, blank and
// repeated texts are skipped before the count is checked, so they use up none of the 12 places;
// names past the twelfth are dropped.
std::vector<std::string> canonicalList(const std::vector<std::string>& texts)
{
    std::vector<std::string> names;
    std::vector<std::string> seen;
    for (const auto& text : texts) {
        auto name = normalizedTrustedWiFiName(text);
        if (name.empty())
            continue;
        // The key is used for comparing only, and the name is kept as spelled: "é" as one code
        // point and as "e" plus U+0301 are one name, stored in whichever form came first.
        auto key = comparable(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(std::move(key));
        names.push_back(std::move(name));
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
        // Consecutive breaks make no empty line, so CR LF acts as a single break.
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

// Applying this to its own result changes nothing, because cleaned names hold no line breaks and
// so survive joining and splitting. loadTrustedWiFiNamesStorage relies on that to tell whether a
// rewrite is needed.
std::string canonicalStorage(const std::string& storage)
{
    return encodeTrustedWiFiNames(decodeTrustedWiFiNames(storage));
}

} // namespace

std::string normalizedTrustedWiFiName(const std::string& text)
{
    std::u32string cleaned;
    // Clean before trimming: a removed character at the edge could otherwise shield the spaces
    // behind it. A line break inside the text is dropped here, so "Ho\nme" becomes "Home", whereas
    // decodeTrustedWiFiNames would read two names.
    for (char32_t c : toScalars(text))
        if (!isRemoved(c))
            cleaned.push_back(c);
    // The limit counts UTF-8 bytes, not characters: ten three-byte characters take 30 bytes and
    // pass, eleven take 33 and are refused.
    const auto name = toUtf8(trimmed(cleaned));
    // Refused, never shortened.
    if (name.size() > trustedWiFiNameMaximumBytes || isRejectedTrustedWiFiName(name))
        return {};
    return name;
}

bool isRejectedTrustedWiFiName(const std::string& name)
{
    // Trims and lowercases for itself, so it also works on a name that has not been through
    // normalizedTrustedWiFiName. Blank text is not rejected here; callers test for an empty name
    // separately.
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
        // Catches an empty piece (0 == 0) and a lone sign (1 == 1), which also makes reading
        // part[0] below valid.
        if (digits == part.size())
            return false;
        for (std::size_t i = digits; i < part.size(); ++i)
            if (part[i] < '0' || part[i] > '9')
                return false;
        std::int64_t value = 0;
        // std::from_chars accepts a minus but not a plus, so the plus is stepped over. "+10" reads
        // as 10 and "-0" as 0, both in range; "-1" and "256" are out of range, and the text then
        // does not count as an address.
        const char* begin = part.data() + (part[0] == '+' ? 1 : 0);
        const auto [end, error] = std::from_chars(begin, part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() || value < 0 || value > 255)
            return false;
    }
    return true;
}

// Looser than the address syntax: hex digits and at least two colons are enough. "fe80::1" and
// "a:b:c" match, while "12:30" has one colon and stays usable as a name.
bool looksLikeIPv6Address(const std::string& name)
{
    std::size_t colons = 0;
    for (char c : name) {
        if (c == ':')
            ++colons;
        else if (!isHexDigit(c))
            return false;
    }
    return colons >= 2;
}

bool looksLikeHardwareAddress(const std::string& name)
{
    // The six pairs must share one separator, so a mix of colons and dashes does not match.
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
    // Twelve hex digits without separators count too, so a plain word such as "deadbeefcafe" is
    // refused as a name.
    return name.size() == 12 && allHex(name);
}

// A UUID has 32 digits and 4 dashes, 36 bytes, so normalizedTrustedWiFiName already refuses it by
// length; this test matters when isRejectedTrustedWiFiName is called directly.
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
    for (const auto& name : canonicalList(names)) {
        if (!out.empty())
            out.push_back('\n');
        out += name;
    }
    return out;
}

std::string loadTrustedWiFiNamesStorage(platform::UserDefaults& defaults, const KorvelCredentialStore& store)
{
    // An item in the store wins over the preference value, which is then dropped without being
    // read.
    if (const auto stored = store.string(trustedWiFiNamesKey)) {
        auto canonical = canonicalStorage(*stored);
        // The result of this write is not checked: the canonical text is returned either way, and
        // the next load compares and tries again.
        if (canonical != *stored)
            store.set(canonical, trustedWiFiNamesKey);
        defaults.removeObject(trustedWiFiNamesKey);
        return canonical;
    }
    const auto legacy = defaults.string(trustedWiFiNamesKey);
    if (!legacy)
        return {};
    auto canonical = canonicalStorage(*legacy);
    // Nothing in the old value survived cleaning, so there is nothing to move and both places are
    // cleared.
    if (canonical.empty()) {
        store.remove(trustedWiFiNamesKey);
        defaults.removeObject(trustedWiFiNamesKey);
        return {};
    }
    // A failed move leaves the old value for the next load to try again.
    if (!store.set(canonical, trustedWiFiNamesKey))
        return {};
    defaults.removeObject(trustedWiFiNamesKey);
    return canonical;
}

void saveTrustedWiFiNamesStorage(const std::string& storage, platform::UserDefaults& defaults,
                                 const KorvelCredentialStore& store)
{
    const auto canonical = canonicalStorage(storage);
    if (canonical.empty()) {
        store.remove(trustedWiFiNamesKey);
    } else if (!store.set(canonical, trustedWiFiNamesKey)) {
        // Leave before the preference value is removed.
        return;
    }
    // This runs for an emptied list too. Otherwise the next load would find no item in the store,
    // fall back to the old preference value and bring the deleted names back.
    defaults.removeObject(trustedWiFiNamesKey);
}

std::string removingTrustedWiFiName(const std::string& name, const std::string& storage)
{
    const auto removed = normalizedTrustedWiFiName(name);
    auto names = decodeTrustedWiFiNames(storage);
    // A name that cleans to nothing removes nothing, but the storage text still comes back in
    // canonical form.
    if (!removed.empty()) {
        const auto key = comparable(removed);
        std::erase_if(names, [&](const std::string& candidate) { return comparable(candidate) == key; });
    }
    return encodeTrustedWiFiNames(names);
}

bool isSameTrustedWiFiName(const std::string& a, const std::string& b)
{
    // Compares the texts as given, without cleaning or trimming, so "Home" and "Home " differ
    // here.
    return comparable(a) == comparable(b);
}

bool TrustedWiFiEditorPresentation::canAddName(const std::string& draft, const std::vector<std::string>& names)
{
    // Compare the cleaned draft, so " Home " cannot be added beside "Home". The saved names are
    // taken as already clean.
    const std::string name = normalizedTrustedWiFiName(draft);
    if (name.empty())
        return false;
    const auto key = comparable(name);
    for (const auto& saved : names)
        if (comparable(saved) == key)
            return false;
    // A thirteenth name would be cut off by canonicalList, so adding stops at twelve.
    return names.size() < trustedWiFiNamesMaximumCount;
}

TrustedWiFiEditorPresentation TrustedWiFiEditorPresentation::make(const AppCopy& copy, const std::string& draft,
                                                                  const std::vector<std::string>& names)
{
    TrustedWiFiEditorPresentation p;
    p.canAdd = canAddName(draft, names);
    p.showsEmptyState = names.empty();
    for (const auto& name : names)
        p.rows.push_back({name, std::string(copy.removeTrustedWiFi) + " " + name});
    return p;
}

namespace {

// A symbol and a text side by side, in one colour.
QWidget* symbolLabel(const std::string& symbol, const std::string& text, const platform::Color& color, QWidget* parent)
{
    auto* label = new QWidget(parent);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const QFont font = premiumFont(platform::TextStyle::body);
    auto* icon = new QLabel(label);
    // The icon follows the font's line height, so it scales with the text beside it.
    const int size = QFontMetrics(font).height() - 2;
    icon->setPixmap(platform::SymbolImage::pixmap(symbol, size, color.qColor(), label->devicePixelRatioF()));
    platform::setAccessibilityHidden(icon);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    auto* title = premiumLabel(text, font, color, label);
    row->addWidget(title, 1);
    // The container carries the spoken name, as the icon is hidden from assistive technology.
    label->setAccessibleName(platform::qs(text));
    return label;
}

} // namespace

TrustedWiFiEditor::TrustedWiFiEditor(const AppCopy& copy, Binding<std::string> draft, std::vector<std::string> names,
                                     std::function<void()> addAction, std::function<void(std::string)> removeAction,
                                     QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("trusted-wifi-editor"));
    const std::string typed = draft.get ? draft.get() : std::string();
    const auto presentation = TrustedWiFiEditorPresentation::make(copy, typed, names);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* entry = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("trusted-wifi-draft"));
    field_->setPlaceholderText(platform::qs(copy.trustedWiFiName));
    field_->setAccessibleName(platform::qs(copy.trustedWiFiName));
    // Filled before textChanged is connected, so building the editor does not write the draft
    // back.
    field_->setText(platform::qs(typed));
    entry->addWidget(field_, 1);
    auto* add = new QPushButton(platform::qs(copy.addTrustedWiFi), this);
    add->setObjectName(QStringLiteral("trusted-wifi-add"));
    // Return in the field adds nothing: only the button does.
    add->setAutoDefault(false);
    add->setEnabled(presentation.canAdd);
    add_ = add;
    // Every keystroke decides again; the draft is the screen's, written unchanged.
    connect(field_, &QLineEdit::textChanged, this, [add, names, set = draft.set](const QString& value) {
        if (set)
            set(value.toStdString());
        add->setEnabled(TrustedWiFiEditorPresentation::canAddName(value.toStdString(), names));
    });
    // The action gets no text; the screen uses its own draft, which the handler above keeps
    // current.
    connect(add, &QPushButton::clicked, this, [addAction] {
        if (addAction)
            addAction();
    });
    entry->addWidget(add);
    layout->addLayout(entry);

    // emptyState_ stays null when there are names, and removeButtons_ stays empty when there are
    // none.
    if (presentation.showsEmptyState) {
        emptyState_ = symbolLabel("wifi.exclamationmark", std::string(copy.noTrustedWiFi), mutedColor, this);
        emptyState_->setObjectName(QStringLiteral("trusted-wifi-empty"));
        layout->addWidget(emptyState_);
    }
    int index = 0;
    for (const auto& row : presentation.rows) {
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("trusted-wifi-row-%1").arg(index));
        auto* rowLayout = new QHBoxLayout(line);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->addWidget(symbolLabel("wifi", row.name, PremiumPalette::ink, line), 1);
        auto* remove = new QPushButton(line);
        remove->setObjectName(QStringLiteral("trusted-wifi-remove-%1").arg(index));
        remove->setFlat(true);
        remove->setIcon(platform::SymbolImage::icon("trash", 16, PremiumPalette::inkMuted.qColor()));
        remove->setAutoDefault(false);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setAccessibleName(platform::qs(row.removeAccessibilityLabel));
        remove->setToolTip(platform::qs(row.removeAccessibilityLabel));
        // The name is copied into the handler because presentation ends with the constructor.
        // Passing the name rather than the index ties the click to this row's entry even if the
        // screen's list has changed order.
        connect(remove, &QPushButton::clicked, this, [removeAction, name = row.name] {
            if (removeAction)
                removeAction(name);
        });
        rowLayout->addWidget(remove);
        removeButtons_.push_back(remove);
        layout->addWidget(line);
        ++index;
    }
}

} // namespace korvel
