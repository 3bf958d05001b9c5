#pragma once

#include "app/copy/AppCopy.h"
#include "platform/ui/Color.h"
#include "platform/url/URL.h"
#include "shared/models/ClientRelease.h"

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

namespace platform {
class Bundle;
}

// One row of the app lifecycle card.
struct LifecycleCareRowPresentation {
    std::string title;
    std::string value;
    std::string status;
    std::string systemImage;
    platform::Color tint;
    bool operator==(const LifecycleCareRowPresentation&) const = default;
};

// What the app lifecycle card shows for a release and the installed version; the widget only draws it.
struct AppLifecycleCarePresentation {
    static constexpr platform::Color alertRed = platform::Color::sRGB255(184, 36, 41);
    static constexpr platform::Color accentTeal = platform::Color::sRGB255(19, 110, 103);
    static constexpr platform::Color deepGreen = platform::Color::sRGB255(5, 110, 85);
    static constexpr platform::Color mutedText = platform::Color::sRGB255(82, 106, 101);
    // Shown for the installed version when the bundle gives none.
    static constexpr const char* missingVersion = "\u2014";

    // The installed row, then the latest-version row when the release is not older than the installed version.
    std::vector<LifecycleCareRowPresentation> rows;
    bool isUpdateAvailable = false;
    // Where the update link leads; none when no update is offered (or the link is not https).
    std::optional<platform::URL> updateURL;
    // How the installed package is updated, while an update is offered: with or without a link, the package
    // manager installed it and updates it.
    std::optional<std::string> updateHint;

    static AppLifecycleCarePresentation make(const AppCopy& copy, const std::optional<ClientRelease>& release,
                                             const std::optional<std::string>& installedVersion);
    // The bundle's "CFBundleShortVersionString", trimmed; none when missing, not a string or blank.
    static std::optional<std::string> installedVersion(const platform::Bundle& bundle);
    // The latest-version row's channel text.
    static std::string updateChannelText(const AppCopy& copy, const std::optional<ClientRelease>& release);
    // The installed row's status while no update is offered, in the interface language.
    static std::string installedStatusText();
};

// The action row at the foot of the app lifecycle card: one link that opens the update, or nothing.
class AppLifecycleActionsView : public QWidget {
    Q_OBJECT
public:
    AppLifecycleActionsView(const AppCopy& copy, std::optional<platform::URL> updateURL, QWidget* parent = nullptr);

    // The link, when there is one.
    QAbstractButton* updateLink() const { return link_; }

private:
    QAbstractButton* link_ = nullptr;
};

// The application page's lifecycle block: the installed version, the latest one with its update channel, how to
// update, and the update link. It keeps no state; accountId and showNoLogClaims are carried and not shown.
class AppLifecycleCareView : public QWidget {
    Q_OBJECT
public:
    AppLifecycleCareView(const AppCopy& copy, std::optional<ClientRelease> release,
                         std::optional<std::string> accountId, bool showNoLogClaims, QWidget* parent = nullptr);

    const AppLifecycleCarePresentation& presentation() const { return presentation_; }
    AppLifecycleActionsView* actions() const { return actions_; }

private:
    AppLifecycleCarePresentation presentation_;
    std::optional<std::string> accountId_;
    bool showNoLogClaims_ = false;
    AppLifecycleActionsView* actions_ = nullptr;
};

} // namespace korvel
