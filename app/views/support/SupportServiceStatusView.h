#pragma once

#include "app/views/support/SupportCenterPresentation.h"

#include <QWidget>

#include <string>

namespace korvel {

// Where the account's refund and service credit stand and, while the service vouches for it, which logs it does
// not keep: a title and hint over two or three status rows. Read-only; built from one presentation.
class SupportServiceStatusView : public QWidget {
    Q_OBJECT
public:
    explicit SupportServiceStatusView(SupportCenterPresentation presentation, QWidget* parent = nullptr);

    // The refund row's value.
    static std::string refundText(const SupportCenterPresentation& presentation);
    // Whether the privacy row shows: the no-log evidence is present and not release-blocked.
    static bool showsPrivacyRow(const SupportCenterPresentation& presentation);
    // The privacy row's value: the two facts joined by " · " in every language.
    static std::string privacyText(const AppCopy& copy);
};

} // namespace korvel
