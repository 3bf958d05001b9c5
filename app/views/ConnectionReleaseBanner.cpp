/*
 * Shows a card asking for an app update when the release marks one as required, and takes no room
 * otherwise. The banner's constructor makes that decision once, resolves where the update can be
 * opened, and builds the texts and an optional button; paintEvent() draws the card behind them.
 * The lower stage wraps the banner and hides along with it.
 */
#include "app/views/ConnectionReleaseBanner.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/ConnectionHeroChrome.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/Workspace.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

namespace {

// The test is whatever Workspace::isOpenable() accepts. An absent address and a refused one both
// become nullopt, so callers handle a single "no destination" case.
std::optional<platform::URL> httpsOnly(std::optional<platform::URL> url)
{
    if (url && platform::Workspace::isOpenable(*url))
        return url;
    return std::nullopt;
}

} // namespace

// No release counts as no update; the presence test comes first because updateRequired can be read
// only from a held value.
bool ConnectionReleaseBanner::isShown(const std::optional<ClientRelease>& release)
{
    return release && release->updateRequired;
}

// The store address wins. The direct download is tried when the store one is absent or refused,
// and nullopt means that the banner shows its texts without a button.
std::optional<platform::URL> ConnectionReleaseBanner::updateDestination(const ClientRelease& release)
{
    if (auto store = httpsOnly(release.appStoreUpdateURL()))
        return store;
    return httpsOnly(release.directDownloadUpdateURL());
}

ConnectionReleaseBanner::ConnectionReleaseBanner(const AppCopy& copy, std::optional<ClientRelease> release,
                                                 QWidget* parent)
    : QWidget(parent)
{
    if (!isShown(release)) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setFixedHeight(0);
        hide();
        return;
    }
    destination_ = updateDestination(*release);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    auto* title = new ConnectionSymbolLabel("arrow.down.circle", std::string(copy.updatePath),
                                            premiumFont(platform::TextStyle::headline), PremiumPalette::ink);
    stack->addWidget(title);
    auto* body = new QLabel(qs(copy.updateBody));
    body->setWordWrap(true);
    body->setFont(premiumFont(platform::TextStyle::subheadline));
    QPalette palette = body->palette();
    palette.setColor(QPalette::WindowText, PremiumPalette::inkMuted.qColor());
    body->setPalette(palette);
    stack->addWidget(body);
    if (destination_) {
        link_ = new PremiumButton(PremiumButtonKind::primary, qs(copy.openUpdate));
        connect(link_, &QAbstractButton::clicked, this, [url = *destination_] { platform::Workspace::open(url); });
        stack->addWidget(link_);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ConnectionReleaseBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1-wide pen is centred on its path, so the half-point inset keeps the outer half of the
    // outline inside the widget.
    const QPainterPath shape = platform::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12);
    painter.fillPath(shape, Qt::white);
    painter.setPen(platform::borderPen(PremiumPalette::hairline.qColor(), 1));
    painter.drawPath(shape);
}

// The banner must exist before the body runs, because its hidden state decides that of the stage.
// isHidden() reports the banner's own hide() call, whereas isVisible() would be false for any
// banner here, as the stage is not yet on screen.
ConnectionLowerStage::ConnectionLowerStage(const AppCopy& copy, std::optional<ClientRelease> release, QWidget* parent)
    : QWidget(parent), banner_(new ConnectionReleaseBanner(copy, std::move(release), this))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(banner_);
    // An empty banner takes no room, nor does the stage around it.
    if (banner_->isHidden())
        hide();
}

} // namespace korvel
