/*
 * Builds and paints the tray panel from texts, flags and callbacks that its caller supplies. The
 * constructor creates the widgets once and wires each button to its callback; setContent() later
 * writes new values into those same widgets. rowContents() feeds both, so its order has to match
 * the icons and actions listed in the constructor and the order of rows_. The rows measure their
 * wrapped title with the same function that places it when painting, which keeps a row's height
 * and its text in step.
 */
#include "app/shell/TrayPanelView.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/CountryFlagView.h"
#include "app/views/common/KorvelBrandMarkView.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <array>
#include <iterator>
#include <tuple>
#include <utility>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// Row geometry shared by measuring and painting. The title starts at 10 + 18 + 9 = 37, after the
// inset, the icon slot and the gap.
constexpr int rowInset = 10;
constexpr int iconSlot = 18;
constexpr int rowIconSize = 16;
constexpr int rowSpacing = 9;
constexpr int rowMinimumHeight = 34;
constexpr int trailingSpace = 8;

// Used both to measure and to draw a title; with two different fonts the text could wrap
// differently from the height reserved for it.
QFont rowFont()
{
    return premiumFont(TextStyle::callout, FontWeight::medium);
}

// The coloured status mark. It is hidden from accessibility because the label beside it gives the
// same status in words.
class Dot : public QWidget {
public:
    Dot(platform::Color color, QWidget* parent) : QWidget(parent), color_(color)
    {
        setFixedSize(7, 7);
        platform::setAccessibilityHidden(this);
    }
    void setColor(platform::Color color)
    {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_.qColor());
        painter.drawEllipse(rect());
    }

private:
    platform::Color color_;
};

// A hairline between sections, purely decorative and so hidden from accessibility too.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent)
    {
        setFixedHeight(1);
        platform::setAccessibilityHidden(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), PremiumPalette::hairline.qColor());
    }
};

// A round button that paints itself and carries no text, so the panel has to give it a tooltip and
// an accessible name, and renew both when the language changes.
class OpenWindowButton : public QAbstractButton {
public:
    explicit OpenWindowButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(32, 32);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(PremiumPalette::brandWash.qColor());
        painter.drawEllipse(rect());
        if (hasFocus()) {
            // Half of a 2-wide pen falls outside the line it follows, so the circle is drawn 1
            // further in to keep the ring from being clipped.
            painter.setPen(platform::borderPen(PremiumPalette::brand.qColor(), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        const QPixmap image = platform::SymbolImage::pixmap("arrow.up.forward.app.fill", 16,
                                                            PremiumPalette::brand.qColor(), devicePixelRatioF());
        // Centres the 16-wide icon in the 32-wide button: (32 - 16) / 2 = 8.
        painter.drawPixmap(QPointF(8, 8), image);
    }
};

// The rows' titles and whether their actions run, in panel order.
std::array<std::pair<std::string_view, bool>, 6> rowContents(const AppCopy& copy, const TrayPresentation& p)
{
    // Only the two pause rows can be switched off. The titles are views, which the callers copy
    // into strings before a row keeps them. A row added or moved here needs the same change in
    // rowActions.
    return {{{copy.supportTab, true},
             {copy.settingsTab, true},
             {copy.pause5, p.pauseEnabled},
             {copy.pause30, p.pauseEnabled},
             {copy.diagnostics, true},
             {copy.quitApp, true}}};
}

} // namespace

// The title is kept as title_ for comparing and as the button's text for measuring, painting and
// accessibility; setTitle() changes them together.
TrayActionButton::TrayActionButton(std::string title, std::string systemImage, bool isEnabled,
                                   std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), systemImage_(std::move(systemImage)), isEnabled_(isEnabled),
      action_(std::move(action))
{
    setText(platform::qs(title_));
    platform::setAccessibleName(this, platform::qs(title_));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The row stays enabled for focus and hover; only the action waits for isEnabled.
    connect(this, &QAbstractButton::clicked, this, [this] { trigger(); });
}

// An unchanged title returns before touching the widget, so setContent() can call this on every
// refresh.
void TrayActionButton::setTitle(std::string title)
{
    if (title == title_)
        return;
    title_ = std::move(title);
    setText(platform::qs(title_));
    platform::setAccessibleName(this, platform::qs(title_));
    // The new title may wrap to a different number of lines, so the layout must ask for the height
    // again.
    updateGeometry();
}

// The flag is read at the moment of the click, so setActionEnabled() takes effect at once without
// reconnecting anything. An empty action is ignored.
void TrayActionButton::trigger()
{
    if (isEnabled_ && action_)
        action_();
}

// Wraps the title in the width left over and returns its box at y = 0; paintEvent() centres it.
// For a 304-wide row the text gets 304 - 37 - 8 - 10 = 249. The 10000 leaves the height
// practically unlimited, the lower bound of 1 keeps the width positive in a very narrow row, and
// rounding up avoids cutting the last line.
QRectF TrayActionButton::titleRect(int width) const
{
    const double left = rowInset + iconSlot + rowSpacing;
    const double textWidth = std::max(1.0, width - left - trailingSpace - rowInset);
    const QFontMetricsF metrics(rowFont());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, textWidth, 10000), Qt::TextWordWrap, text());
    return QRectF(left, 0, textWidth, std::ceil(bounds.height()));
}

// The 12 extra gives 6 above and below the centred title. A text height of 17 gives 29, raised to
// the minimum of 34; a height of 34 gives 46.
int TrayActionButton::heightForWidth(int width) const
{
    return std::max(rowMinimumHeight, int(titleRect(width).height()) + 12);
}

QSize TrayActionButton::sizeHint() const
{
    // The panel's width less its 12 margins on both sides: 328 - 24 = 304.
    const int width = TrayPanelView::panelWidth - 24;
    return {width, heightForWidth(width)};
}

QSize TrayActionButton::minimumSizeHint() const
{
    // Leaves 40 for the title: 20 + 18 + 9 + 8 + 40 = 95.
    return {rowInset * 2 + iconSlot + rowSpacing + trailingSpace + 40, rowMinimumHeight};
}

void TrayActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by 1 so that the 2-wide focus ring stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const QPainterPath shape = platform::continuousRoundedRect(box, 10);
    if (showsFill())
        painter.fillPath(shape, PremiumPalette::brandWash.qColor());
    if (showsRing())
        painter.strokePath(shape, platform::borderPen(PremiumPalette::brand.qColor(), 2));
    const QPixmap image =
        platform::SymbolImage::pixmap(systemImage_, rowIconSize, PremiumPalette::ink.qColor(), devicePixelRatioF());
    // Centres the icon in its slot and in the row: x is 10 + (18 - 16) / 2 = 11, and y is 9 in a
    // row 34 high.
    painter.drawPixmap(QPointF(rowInset + (iconSlot - rowIconSize) / 2.0, (height() - rowIconSize) / 2.0), image);
    // Must use the current width, as heightForWidth() did, or the lines would break elsewhere than
    // measured.
    const QRectF title = titleRect(width());
    painter.setPen(PremiumPalette::ink.qColor());
    painter.setFont(rowFont());
    painter.drawText(title.translated(0, (height() - title.height()) / 2), Qt::TextWordWrap | Qt::AlignVCenter, text());
}

void TrayActionButton::enterEvent(QEnterEvent* event)
{
    // showsFill() reads this flag while painting, so it is set before the repaint is requested.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TrayActionButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void TrayActionButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    // Fill and ring depend on hasFocus(), which is read when the scheduled repaint runs, so no
    // flag of its own is needed.
    update();
}

void TrayActionButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    update();
}

// Reads the current copy rather than the one passed to the constructor or setContent(), and
// returns a string of its own.
std::string TrayPanelView::productName()
{
    return std::string(AppCopy::current().productName);
}

// quitApp is copied into quit_ because the keyboard shortcut needs it after construction, apart
// from the copy held by the Quit row.
TrayPanelView::TrayPanelView(const AppCopy& copy, const TrayPresentation& p, Actions actions, QWidget* parent)
    : QWidget(parent), quit_(actions.quitApp)
{
    setObjectName(QStringLiteral("menu-bar-panel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(12);

    auto* header = new QWidget(this);
    // Matches the space inside the outer margins, 328 - 2 * 12; panelWidth has to change along
    // with it.
    header->setFixedWidth(304);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 2);
    headerLayout->setSpacing(10);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(10);
    auto* mark = new KorvelBrandMarkView(8, 0.08, header);
    mark->setFixedSize(28, 28);
    identity->addWidget(mark);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    name_ = premiumLabel(productName(), premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink,
                         header);
    names->addWidget(name_);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(5);
    dot_ = new Dot(p.statusColor, header);
    statusRow->addWidget(dot_);
    status_ = premiumLabel(p.statusText, premiumFont(TextStyle::caption, FontWeight::semibold), p.statusColor, header);
    status_->setObjectName(QStringLiteral("menu-bar-status"));
    // The line takes the row's width: beside a stretch a wrapping label wraps short of it ("Securing your
    // connection" took two lines and the open panel grew by one).
    statusRow->addWidget(status_, 1);
    names->addLayout(statusRow);
    // The stretch gives the texts all the spare width and so pushes the open button to the right
    // edge.
    identity->addLayout(names, 1);
    openWindow_ = new OpenWindowButton(header);
    openWindow_->setToolTip(platform::qs(copy.openMainWindow));
    platform::setAccessibleName(openWindow_, platform::qs(copy.openMainWindow));
    // Captures a copy of the callback, since actions is gone once the constructor returns. An
    // empty callback makes the click do nothing.
    connect(openWindow_, &QAbstractButton::clicked, this, [open = actions.openMainWindow] {
        if (open)
            open();
    });
    identity->addWidget(openWindow_);
    headerLayout->addLayout(identity);

    auto* location = new QHBoxLayout;
    location->setContentsMargins(2, 8, 2, 8);
    location->setSpacing(10);
    flag_ = new CountryFlagView(p.countryCode, 28, header);
    location->addWidget(flag_);
    auto* place = new QVBoxLayout;
    place->setSpacing(2);
    locationCaption_ = premiumLabel(std::string(copy.locationsTab), premiumFont(TextStyle::caption, FontWeight::medium),
                                    PremiumPalette::inkMuted, header);
    place->addWidget(locationCaption_);
    locationLine_ = premiumLabel(p.locationLine, premiumFont(TextStyle::subheadline, FontWeight::semibold),
                                 PremiumPalette::ink, header);
    locationLine_->setWordWrap(true);
    place->addWidget(locationLine_);
    location->addLayout(place, 1);
    headerLayout->addLayout(location);

    primary_ = new PremiumButton(PremiumButtonKind::primary, platform::qs(p.primaryActionTitle), header);
    primary_->setSymbol("power");
    primary_->setEnabled(p.primaryActionEnabled);
    primary_->setObjectName(QStringLiteral("menu-bar-primary"));
    connect(primary_, &QAbstractButton::clicked, this, [act = actions.primaryAction] {
        if (act)
            act();
    });
    headerLayout->addWidget(primary_);
    outer->addWidget(header);
    outer->addWidget(new Rule(this));

    const auto contents = rowContents(copy, p);
    // Paired with contents by index: icon and action i belong to title and flag i.
    const std::pair<const char*, std::function<void()>> rowActions[] = {{"lifepreserver", actions.openSupportWindow},
                                                                        {"gearshape", actions.openSettingsWindow},
                                                                        {"timer", actions.pauseFive},
                                                                        {"clock", actions.pauseThirty},
                                                                        {"stethoscope", actions.diagnosticsAction},
                                                                        {"power", actions.quitApp}};
    // Catches a missing or extra row at compile time, but not two rows in a different order.
    static_assert(std::size(rowActions) == std::tuple_size_v<decltype(contents)>);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Quit stands apart.
        if (i + 1 == contents.size())
            outer->addWidget(new Rule(this));
        auto* row = new TrayActionButton(std::string(contents[i].first), rowActions[i].first, contents[i].second,
                                         rowActions[i].second, this);
        // The pointers are for lookup only; the rows are children of the panel and are deleted
        // with it. setContent() relies on this order.
        rows_.push_back(row);
        outer->addWidget(row);
    }
    setFixedWidth(panelWidth);
}

// Refreshes the existing widgets instead of building new ones. The callbacks given to the
// constructor stay as they are.
void TrayPanelView::setContent(const AppCopy& copy, const TrayPresentation& p)
{
    const auto setText = [](QLabel* label, std::string_view text) {
        const QString value = platform::qs(text);
        if (label->text() != value)
            label->setText(value);
    };
    setText(name_, productName());
    // dot_ is declared as a plain QWidget because Dot is known only in this source file. The cast
    // holds because the constructor assigns nothing but a Dot to it.
    static_cast<Dot*>(dot_)->setColor(p.statusColor);
    setText(status_, p.statusText);
    // Edits a copy of the label's palette so that its other colours stay, then sets it back; the
    // label takes the colour of its text from WindowText.
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText, p.statusColor.qColor());
    status_->setPalette(palette);
    openWindow_->setToolTip(platform::qs(copy.openMainWindow));
    platform::setAccessibleName(openWindow_, platform::qs(copy.openMainWindow));
    flag_->setCountryCode(p.countryCode);
    setText(locationCaption_, copy.locationsTab);
    setText(locationLine_, p.locationLine);
    primary_->setText(platform::qs(p.primaryActionTitle));
    primary_->setEnabled(p.primaryActionEnabled);
    const auto contents = rowContents(copy, p);
    // The index stays within contents because the constructor made one row for each of its
    // entries.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        rows_[i]->setTitle(std::string(contents[i].first));
        rows_[i]->setActionEnabled(contents[i].second);
    }
}

QString TrayPanelView::statusText() const
{
    return status_->text();
}

// Fills the whole panel with the page colour; the child widgets paint on top of it.
void TrayPanelView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), PremiumPalette::page.qColor());
}

// Also receives keys pressed while a child has the focus, as Qt passes on to the parent those the
// child ignores. The second test covers desktops whose standard Quit shortcut is absent or
// different, and needs Ctrl alone: Ctrl+Shift+Q does not satisfy it.
void TrayPanelView::keyPressEvent(QKeyEvent* event)
{
    // The desktop's Quit shortcut (Ctrl+Q here) does what the Quit row does; nothing else has a shortcut.
    if (event->matches(QKeySequence::Quit) ||
        (event->key() == Qt::Key_Q && event->modifiers() == Qt::ControlModifier)) {
        if (quit_)
            quit_();
        // The key counts as handled even when quit_ is empty, so it does not travel on to a
        // parent.
        return;
    }
    // Other keys need the default handling, which for instance closes a popup window on Escape.
    QWidget::keyPressEvent(event);
}

} // namespace korvel
