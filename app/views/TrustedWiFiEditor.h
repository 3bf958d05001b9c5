#pragma once

#include "app/views/SettingsRows.h"
#include "platform/ui/Color.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QLineEdit;

namespace korvel {

struct AppCopy;
class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

// The trusted Wi-Fi names: what may be stored as a name, the storage text (names joined by line feeds, at most
// 12, no repeats) and its home, one item of the credential store under the key below. Earlier versions kept
// the text in the preferences under the same key; a load moves it.
inline constexpr const char* trustedWiFiNamesKey = "korvelvpn.trustedWiFiNames";
inline constexpr std::size_t trustedWiFiNameMaximumBytes = 32;
inline constexpr std::size_t trustedWiFiNamesMaximumCount = 12;

// The name as it would be stored, or "" when the text is blank or has a refused shape. UTF-8 in and out.
std::string normalizedTrustedWiFiName(const std::string& text);
// A cleaned, trimmed name that must be refused: a link, or what looks like an e-mail, IP or hardware address
// or a UUID.
bool isRejectedTrustedWiFiName(const std::string& name);
// The shape tests, on a lowercased name.
bool looksLikeEmailAddress(const std::string& name);
bool looksLikeIPv4Address(const std::string& name);
bool looksLikeIPv6Address(const std::string& name);
bool looksLikeHardwareAddress(const std::string& name);
bool looksLikeUUID(const std::string& name);

// Any text to its list of names; the canonical text of a list.
std::vector<std::string> decodeTrustedWiFiNames(const std::string& storage);
std::string encodeTrustedWiFiNames(const std::vector<std::string>& names);

// The canonical storage text, writing it back in that form and moving a legacy preference value into the
// credential store. Never fails: an unreadable store counts as no item.
std::string loadTrustedWiFiNamesStorage(platform::UserDefaults& defaults, const KorvelCredentialStore& store);
// Stores the canonical form (an empty list deletes the item). A failed write keeps any legacy value, and is
// not reported.
void saveTrustedWiFiNamesStorage(const std::string& storage, platform::UserDefaults& defaults,
                                 const KorvelCredentialStore& store);
// The canonical storage text without the name.
std::string removingTrustedWiFiName(const std::string& name, const std::string& storage);
// Two names are one when canonically equivalent; case counts.
bool isSameTrustedWiFiName(const std::string& a, const std::string& b);

// What the trusted Wi-Fi editor shows for a draft and the saved names; the widget only draws it.
struct TrustedWiFiEditorPresentation {
    struct Row {
        std::string name;
        // The remove button shows only a symbol; this is what it is called.
        std::string removeAccessibilityLabel;
        bool operator==(const Row&) const = default;
    };

    bool canAdd = false;
    // "No saved Wi-Fi added" in place of the rows.
    bool showsEmptyState = false;
    std::vector<Row> rows;

    // Add is on for a draft that cleans to a new name while fewer than 12 are saved.
    static bool canAddName(const std::string& draft, const std::vector<std::string>& names);
    static TrustedWiFiEditorPresentation make(const AppCopy& copy, const std::string& draft,
                                              const std::vector<std::string>& names);
};

// The form that keeps the trusted Wi-Fi names: a field for the draft (owned by the embedding screen) with an Add
// button, then the saved names each with a remove button, or a line saying none is saved. It keeps no state:
// Add runs addAction with nothing, a row's button runs removeAction with its name as listed.
class TrustedWiFiEditor : public QWidget {
    Q_OBJECT
public:
    // The muted colour of the empty-state line.
    static constexpr platform::Color mutedColor = platform::Color::sRGB255(82, 106, 101);

    TrustedWiFiEditor(const AppCopy& copy, Binding<std::string> draft, std::vector<std::string> names,
                      std::function<void()> addAction, std::function<void(std::string)> removeAction,
                      QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QAbstractButton* addButton() const { return add_; }
    // The rows' remove buttons, in list order.
    const std::vector<QAbstractButton*>& removeButtons() const { return removeButtons_; }
    QWidget* emptyState() const { return emptyState_; }

private:
    QLineEdit* field_ = nullptr;
    QAbstractButton* add_ = nullptr;
    std::vector<QAbstractButton*> removeButtons_;
    QWidget* emptyState_ = nullptr;
};

} // namespace korvel
