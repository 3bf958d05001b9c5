/*
 * Shows a banner for a release that must be installed, or folds it to nothing. Each change goes
 * through the banner's setRelease, from the constructor too: it settles the flag, the destination,
 * the texts, the link and the height limits together. The link is connected once and reads the
 * stored destination at the moment of the click. The stage around the banner follows its showing
 * state, so it must ask for it after the banner has been updated.
 */
#include "app/views/dashboard/ConnectionReleaseBanner.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/Workspace.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

namespace {

// Turns a URL that cannot be opened into none, so callers have one thing to test: whether a value
// is there.
std::optional<platform::URL> httpsOnly(std::optional<platform::URL> url)
{
    if (url && platform::Workspace::isOpenable(*url))
        return url;
    return std::nullopt;
}

// Hides the widget, or shows it again inside its parent (a widget of its own is never made a window here).
void showWithin(QWidget* widget, bool shown)
{
    // In Qt, show() on a widget without a parent opens it as a window, so such a widget is left as
    // it is.
    if (!shown)
        widget->hide();
    else if (widget->parentWidget())
        widget->show();
}

} // namespace

bool ConnectionReleaseBanner::isShown(const std::optional<ClientRelease>& release)
{
    return release && release->updateRequired;
}

std::optional<platform::URL> ConnectionReleaseBanner::updateDestination(const ClientRelease& release)
{
    // The first openable URL wins; a store URL that is refused falls through to the direct
    // download.
    if (auto store = httpsOnly(release.appStoreUpdateURL()))
        return store;
    return httpsOnly(release.directDownloadUpdateURL());
}

ConnectionReleaseBanner::ConnectionReleaseBanner(const AppCopy& copy, std::optional<ClientRelease> release,
                                                 QWidget* parent)
    : QWidget(parent)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    // Filled by setRelease once the banner shows: most starts never show it.
    title_ = new ConnectionSymbolLabel({}, {}, premiumFont(platform::TextStyle::headline), PremiumPalette::ink);
    stack->addWidget(title_);
    body_ = new QLabel;
    body_->setWordWrap(true);
    body_->setFont(premiumFont(platform::TextStyle::subheadline));
    QPalette palette = body_->palette();
    palette.setColor(QPalette::WindowText, PremiumPalette::inkMuted.qColor());
    body_->setPalette(palette);
    stack->addWidget(body_);
    link_ = new PremiumButton(PremiumButtonKind::primary, {});
    connect(link_, &QAbstractButton::clicked, this, [this] {
        if (destination_)
            platform::Workspace::open(*destination_);
    });
    stack->addWidget(link_);
    // Comes last: adding the widgets to the layout has made the banner their parent, and
    // showWithin does nothing for a link that has none.
    setRelease(copy, release);
}

void ConnectionReleaseBanner::setRelease(const AppCopy& copy, const std::optional<ClientRelease>& release)
{
    const bool shown = isShown(release);
    showing_ = shown;
    // The release is dereferenced only when shown is true, which isShown grants only to an
    // optional with a value. Hiding clears the destination as well.
    destination_ = shown ? updateDestination(*release) : std::nullopt;
    // A hidden banner's texts are not measured: they are written when it shows, in the language then in force.
    if (shown) {
        title_->setContent("arrow.down.circle", std::string(copy.updatePath), PremiumPalette::ink);
        body_->setText(qs(copy.updateBody));
        link_->setText(qs(copy.openUpdate));
    }
    // A required release without an openable URL still shows its title and text, only without the
    // link.
    showWithin(link_, destination_.has_value());
    // A hidden banner takes no room.
    if (shown) {
        // Undoes setFixedHeight(0) from the other branch, which sets both the minimum and the
        // maximum; with either left alone the banner would come back wrongly limited.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        setFixedHeight(0);
    }
    showWithin(this, shown);
}

PremiumButton* ConnectionReleaseBanner::updateLink() const
{
    return destination_ ? link_ : nullptr;
}

void ConnectionReleaseBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border is one unit wide and centred on the path. The inset of 0.5 puts it between 0 and
    // 1 from the edge, so no half of it is clipped.
    const QPainterPath shape = platform::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12);
    painter.fillPath(shape, Qt::white);
    painter.setPen(platform::borderPen(PremiumPalette::hairline.qColor(), 1));
    painter.drawPath(shape);
}

ConnectionLowerStage::ConnectionLowerStage(const AppCopy& copy, std::optional<ClientRelease> release, QWidget* parent)
    : QWidget(parent), banner_(new ConnectionReleaseBanner(copy, std::move(release), this))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(banner_);
    // An empty banner takes no room, nor does the stage around it.
    showWithin(this, banner_->isShowing());
}

void ConnectionLowerStage::setRelease(const AppCopy& copy, const std::optional<ClientRelease>& release)
{
    // The banner goes first: isShowing on the next line reports what this call decides.
    banner_->setRelease(copy, release);
    showWithin(this, banner_->isShowing());
}

} // namespace korvel
