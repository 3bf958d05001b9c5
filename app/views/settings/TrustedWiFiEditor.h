#pragma once

#include "app/views/settings/SettingsRows.h"
#include "app/vpn/TrustedWiFiNames.h"
#include "platform/ui/Color.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace korvel {

struct AppCopy;
class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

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
// button, then the saved names each with a remove button, or a line saying none is saved. It keeps no state of
// its own beyond what it shows: Add runs addAction with nothing, a row's button runs removeAction with its name as
// listed.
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

    // Shows a new draft and list in place: the field (its focus, its cursor) stays; the rows follow the list.
    void update(const std::string& draft, std::vector<std::string> names);

private:
    const AppCopy* copy_;
    std::function<void(std::string)> setDraft_;
    std::function<void(std::string)> removeAction_;
    std::vector<std::string> names_;
    bool rowsBuilt_ = false;
    QVBoxLayout* rows_ = nullptr;
    QLineEdit* field_ = nullptr;
    QAbstractButton* add_ = nullptr;
    std::vector<QAbstractButton*> removeButtons_;
    QWidget* emptyState_ = nullptr;
};

} // namespace korvel
