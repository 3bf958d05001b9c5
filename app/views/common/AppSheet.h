#pragma once

#include "shared/models/RawValueEnum.h"

#include <QSize>

#include <optional>

class QWidget;

namespace korvel {

namespace platform {
class Sheet;
}

// Every sheet the application presents. A sheet is made only through makeAppSheet, which names it after its
// case, so whatever is open tells which sheet it is, and a sheet made otherwise shows up unnamed.
enum class AppSheet { dataUse, regionPicker, accountDeletion, activationFailure, referral };

template <> struct RawValues<AppSheet> {
    static constexpr std::string_view typeName = "AppSheet";
    static constexpr std::pair<AppSheet, std::string_view> cases[] = {
        {AppSheet::dataUse, "data-use"},
        {AppSheet::regionPicker, "region-picker"},
        {AppSheet::accountDeletion, "account-deletion"},
        {AppSheet::activationFailure, "activation-failure"},
        {AppSheet::referral, "referral"},
    };
};

// A sheet over the window of parent, named for which.
platform::Sheet* makeAppSheet(AppSheet which, QWidget* parent, QWidget* content, QSize minimumSize, QSize idealSize);
// Which sheet a window is; nothing for one that is not a sheet or was not made by makeAppSheet.
std::optional<AppSheet> appSheetOf(const QWidget* window);

} // namespace korvel
