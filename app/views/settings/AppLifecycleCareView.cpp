/*
 * Shows the installed version and the latest release and, when that release is newer, how to
 * update. AppLifecycleCarePresentation::make decides the rows, the link and the hint from plain
 * values, and the widgets draw the result. The card's constructor reads the version from the main
 * bundle, calls make, then stacks the rows, the optional hint and the action view in that order.
 * The contents are built once, so another release needs a new card.
 */
#include "app/views/settings/AppLifecycleCareView.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/bundle/Bundle.h"
#include "platform/text/Text.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;
using CarePresentation = AppLifecycleCarePresentation;

// Picks the link in make, and in updateChannelText keeps a direct release from being named as an
// app store one.
bool isDirectDownload(const ClientRelease& release)
{
    return release.distribution == ClientReleaseDistribution::directDownload;
}

// One row: the icon, then the title with the version on its line and the status under them.
class LifecycleCareRow : public QWidget {
public:
    LifecycleCareRow(const LifecycleCareRowPresentation& row, QWidget* parent) : QWidget(parent)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(12);
        auto* icon = new QLabel(this);
        icon->setPixmap(platform::SymbolImage::pixmap(row.systemImage, 18, row.tint.qColor(), devicePixelRatioF()));
        // The box is wider than the 18-unit symbol, so the titles of all rows start at the same x
        // whatever the symbol's shape.
        icon->setFixedSize(26, 28);
        icon->setAlignment(Qt::AlignCenter);
        platform::setAccessibilityHidden(icon);
        layout->addWidget(icon, 0, Qt::AlignTop);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* title = premiumLabel(row.title, premiumFont(TextStyle::subheadline, FontWeight::semibold),
                                   PremiumPalette::ink, this);
        title->setObjectName(QStringLiteral("lifecycle-row-title"));
        // The title takes the spare width (stretch 1) and the version none, which pushes the
        // version to the right edge.
        line->addWidget(title, 1, Qt::AlignBaseline);
        line->addSpacing(8);
        auto* value = premiumLabel(row.value, premiumFont(TextStyle::caption, FontWeight::semibold),
                                   CarePresentation::mutedText, this);
        value->setObjectName(QStringLiteral("lifecycle-row-value"));
        value->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // At most two lines; the label grows to its full height.
        value->setMaximumHeight(QFontMetrics(value->font()).lineSpacing() * 2 + 2);
        line->addWidget(value, 0, Qt::AlignBaseline);
        texts->addLayout(line);
        auto* status = premiumLabel(row.status, premiumFont(TextStyle::caption), CarePresentation::mutedText, this);
        status->setObjectName(QStringLiteral("lifecycle-row-status"));
        texts->addWidget(status);
        layout->addLayout(texts, 1);
    }
};

} // namespace

std::optional<std::string> CarePresentation::installedVersion(const platform::Bundle& bundle)
{
    const auto value = bundle.stringValue("CFBundleShortVersionString");
    if (!value)
        return std::nullopt;
    // Trimming comes before the empty test, so " 1.4.2\n" gives "1.4.2" and a value of blanks
    // counts as missing.
    std::string trimmed = text::trimmingWhitespaceAndNewlines(*value);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// The first match wins. A release that is not a direct download and has a store link names the
// store channel; otherwise a direct link names the direct channel. No release, or one with neither
// link, gives the general official text.
std::string CarePresentation::updateChannelText(const AppCopy& copy, const std::optional<ClientRelease>& release)
{
    if (release && !isDirectDownload(*release) && release->appStoreUpdateURL())
        return std::string(copy.appleUpdateChannel);
    if (release && release->directDownloadUpdateURL())
        return std::string(copy.directUpdateChannel);
    return std::string(copy.officialUpdateChannel);
}

std::string CarePresentation::installedStatusText()
{
    return std::string(AppCopy::current().installedOnThisDevice);
}

CarePresentation CarePresentation::make(const AppCopy& copy, const std::optional<ClientRelease>& release,
                                        const std::optional<std::string>& installedVersion)
{
    CarePresentation p;
    // The release is tested first, because isNewer may not be called on an empty optional. A
    // missing installed version is passed on as it is, and the release decides what that means.
    p.isUpdateAvailable = release && release->isNewer(installedVersion);
    if (p.isUpdateAvailable) {
        // The distribution alone picks the link. There is no fallback to the other one, so a
        // direct release without a direct link offers no link even if it has a store link.
        auto url = isDirectDownload(*release) ? release->directDownloadUpdateURL() : release->appStoreUpdateURL();
        // Links from the service open only as https; any other one is not offered.
        if (url && platform::Workspace::isOpenable(*url))
            p.updateURL = std::move(url);
        // Set outside the link test, so an update whose link is absent or refused still tells the
        // person how to update.
        p.updateHint = std::string(copy.updateThroughPackageManager);
    }
    // The installed row is present in every case. With an update it turns red and says so; without
    // one it is teal and reports the installed status.
    p.rows.push_back({std::string(copy.appVersionLabel), installedVersion.value_or(missingVersion),
                      p.isUpdateAvailable ? std::string(copy.updateAvailable) : installedStatusText(),
                      "arrow.down.circle.fill", p.isUpdateAvailable ? alertRed : accentTeal});
    // With 2.1 installed and 2.0 as the release, this row is left out and the card shows the
    // installed version alone. With equal versions both rows appear, but no update is offered.
    if (release && release->isAtLeastInstalledVersion(installedVersion))
        p.rows.push_back({std::string(copy.latestVersionLabel), release->version, updateChannelText(copy, release),
                          "sparkles", deepGreen});
    return p;
}

// The view is created even without a link, so the card can add it unconditionally; updateLink()
// then returns null and callers must check it.
AppLifecycleActionsView::AppLifecycleActionsView(const AppCopy& copy, std::optional<platform::URL> updateURL,
                                                 QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("app-lifecycle-actions"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    stack->addLayout(row);
    if (!updateURL) {
        // Nothing to offer: the row draws nothing and takes no room.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setFixedHeight(0);
        return;
    }
    auto* link = new PremiumButton(PremiumButtonKind::primary, platform::qs(copy.openUpdate), this);
    link->setObjectName(QStringLiteral("app-lifecycle-open-update"));
    // The handler keeps its own copy of the address, since the constructor's parameter is gone by
    // the time of a click.
    connect(link, &QAbstractButton::clicked, this, [url = *updateURL] { platform::Workspace::open(url); });
    link_ = link;
    row->addWidget(link);
    row->addStretch(1);
}

AppLifecycleCareView::AppLifecycleCareView(const AppCopy& copy, std::optional<ClientRelease> release,
                                           std::optional<std::string> accountId, bool showNoLogClaims, QWidget* parent)
    : QWidget(parent), accountId_(std::move(accountId)), showNoLogClaims_(showNoLogClaims)
{
    setObjectName(QStringLiteral("app-lifecycle-care"));
    // Must come before the widgets below, which read the rows, hint and link from presentation_.
    presentation_ = CarePresentation::make(copy, release, CarePresentation::installedVersion(platform::Bundle::main()));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    for (const auto& row : presentation_.rows)
        stack->addWidget(new LifecycleCareRow(row, this));
    if (presentation_.updateHint) {
        auto* hint =
            premiumLabel(*presentation_.updateHint, premiumFont(TextStyle::caption), PremiumPalette::ink, this);
        hint->setObjectName(QStringLiteral("app-lifecycle-update-hint"));
        hint->setWordWrap(true);
        // The command is there to be copied into a terminal.
        hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
        stack->addWidget(hint);
    }
    // Gets the link that make has already checked, so the action view opens it without a test of
    // its own.
    actions_ = new AppLifecycleActionsView(copy, presentation_.updateURL, this);
    stack->addWidget(actions_);
}

} // namespace korvel
