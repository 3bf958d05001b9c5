#pragma once

#include "app/copy/AppCopy.h"
#include "platform/url/URL.h"
#include "shared/models/ClientRelease.h"

#include <QWidget>

class QLabel;

#include <optional>

namespace korvel {

class ConnectionSymbolLabel;
class PremiumButton;

// Announces a release that must be installed before connecting again, with a link that opens the update. Shows
// nothing (and takes no room) for every other release, or none.
class ConnectionReleaseBanner : public QWidget {
    Q_OBJECT
public:
    ConnectionReleaseBanner(const AppCopy& copy, std::optional<ClientRelease> release, QWidget* parent = nullptr);

    // Sets the texts and the link for a release in place; hides the banner for one that needs no update.
    void setRelease(const AppCopy& copy, const std::optional<ClientRelease>& release);

    static bool isShown(const std::optional<ClientRelease>& release);
    // The store page of the platform (the desktop store's on servicePlatform, else the other), else the direct
    // download page of a ready direct-download release. Only https links count: the link opens through the desktop.
    static std::optional<platform::URL> updateDestination(const ClientRelease& release);

    bool isShowing() const { return showing_; }
    // The link, while the release has one to offer.
    PremiumButton* updateLink() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<platform::URL> destination_;
    bool showing_ = false;
    ConnectionSymbolLabel* title_;
    QLabel* body_;
    PremiumButton* link_;
};

// The lower band of the connection screen: the release banner and nothing else.
class ConnectionLowerStage : public QWidget {
    Q_OBJECT
public:
    ConnectionLowerStage(const AppCopy& copy, std::optional<ClientRelease> release, QWidget* parent = nullptr);
    ConnectionReleaseBanner* banner() const { return banner_; }
    void setRelease(const AppCopy& copy, const std::optional<ClientRelease>& release);

private:
    ConnectionReleaseBanner* banner_;
};

} // namespace korvel
