/*
 * Describes the account continuity screen as plain values, with the colours and the mask that go
 * with them. Small structs for the card, the switch section, the form and the status line are
 * gathered into one Presentation, which present() fills and the view draws. Keeping widgets out
 * lets the screen's rules be checked by comparing values.
 */
#pragma once

#include "app/copy/AppCopy.h"
#include "app/views/continuity/AccountContinuityModel.h"
#include "platform/ui/Color.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

namespace continuity {

// Shown in place of a recovery value while it is hidden, whatever the value's length.
inline constexpr std::string_view mask = "\u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022";

inline constexpr platform::Color mutedText = platform::Color::sRGB255(82, 106, 101);
// Fill and border of the recovery card, which the view paints as one rounded shape.
inline constexpr platform::Color cardFill = platform::Color::sRGB255(221, 239, 233);
inline constexpr platform::Color cardBorder = platform::Color::sRGB255(202, 219, 214);
// statusRow() picks this or the success colour, together with the matching symbol.
inline constexpr platform::Color failure = platform::Color::sRGB255(184, 36, 41);
inline constexpr platform::Color success = platform::Color::sRGB255(19, 110, 103);

// One recovery value with its reveal and copy controls. No accessible text ever holds the value itself.
struct RecoveryValueRow {
    // Tells the view which of its two sets of row widgets this data belongs to.
    RecoveryField field = RecoveryField::supportCode;
    std::string label;
    std::string shownText; // the value while revealed, otherwise the mask
    bool revealed = false;
    // True for the row copied last, until the copy expires or is concealed.
    bool copied = false;
    std::string revealSymbol;
    std::string revealTitle;
    std::string copyTitle;
    std::string copySymbol;
    // The label alone while revealed; while hidden, the label followed by the reveal action's
    // title.
    std::string valueAccessibleName;
    // Needed because the reveal button shows a symbol without text.
    std::string revealAccessibleName;
    std::string copyAccessibleName;
    bool operator==(const RecoveryValueRow&) const = default;
};

// The outcome line under the form or the switch section.
struct StatusRow {
    std::string text;
    bool failed = false;
    std::string symbol;
    // Carried along with the symbol, so the view needs no rule of its own for failures.
    platform::Color color;
    bool operator==(const StatusRow&) const = default;
};

// Holds a revealed value in plain text inside its rows, so it should live no longer than the
// refresh that draws it.
struct RecoveryCard {
    std::string title;
    std::string body;
    // Account ID first, then recovery key, the order in which the view stacks its rows.
    std::array<RecoveryValueRow, 2> rows;
    std::string notice;
    std::string confirmation;
    bool confirmed = false;
    std::string doneTitle;
    // Stays false until the user has ticked the confirmation, and is false again while the store
    // is being told.
    bool doneEnabled = false;
    bool doneShowsProgress = false;
};

// Stands in for the sign-in form while an account switch is unfinished.
struct SwitchSection {
    std::string notice;
    std::string finishTitle;
    bool finishEnabled = false;
    bool finishShowsProgress = false;
};

// Holds no typed text: the view takes the entries from the model's state, and this struct adds
// texts and flags.
struct SignInForm {
    std::string title;
    std::string body;
    std::string accountPlaceholder;
    std::string accountAccessibleName;
    bool accountFieldEnabled = true;
    std::string keyPlaceholder;
    std::string keyAccessibleName;
    // Starts masked, so a key is not shown unless the state asks for it.
    bool keyMasked = true;
    bool keyFieldEnabled = true;
    std::string revealKeySymbol;
    std::string revealKeyAccessibleName;
    std::string signInTitle;
    // Given to the sign-in button as its accessible description.
    std::string signInHint;
    bool signInEnabled = false;
    bool signInShowsProgress = false;
};

struct Presentation {
    std::string title;
    std::string body;
    std::optional<RecoveryCard> card;
    // Exactly one of the two.
    std::optional<SwitchSection> switchSection;
    std::optional<SignInForm> signIn;
    // Empty when there is nothing to report, or when the message belongs to the attempt before the
    // running one.
    std::optional<StatusRow> status;
};

StatusRow statusRow(std::string message, bool failed);
RecoveryValueRow recoveryValueRow(const AppCopy& copy, RecoveryField field, const std::string& value,
                                  const AccountContinuityState& state);
// The model must be the one that owns `state`, because enabled flags are worked out from both.
Presentation present(const AppCopy& copy, const AccountContinuityState& state, const AccountContinuityModel& model);

} // namespace continuity

} // namespace korvel
