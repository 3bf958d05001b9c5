#include "app/shell/RootShell.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/KorvelBrandMarkView.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TextMeasure.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

constexpr int buttonWidth = RootShell::railWidth - 20;
constexpr int symbolSize = 22;
constexpr int labelSpacing = 6;
constexpr int horizontalPadding = 5;
constexpr int verticalPadding = 6;
constexpr int minimumLabelHeight = 58;

QFont captionFont(bool selected)
{
    return premiumFont(TextStyle::caption, selected ? FontWeight::semibold : FontWeight::medium);
}

class PlainRect : public QWidget {
public:
    // Every colour it is given is opaque, so nothing behind it is painted first.
    PlainRect(platform::Color color, QWidget* parent) : QWidget(parent), color_(color)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), color_.qColor());
    }

private:
    platform::Color color_;
};

} // namespace

RootTabButton::RootTabButton(AppTab tab, RootShell& shell, QWidget* parent)
    : QAbstractButton(parent), tab_(tab), shell_(shell)
{
    setObjectName(QString());
    setFocusPolicy(Qt::StrongFocus);
    // It selects a page: a page tab, selected as the shell says, never checkable (a reader would say "checked").
    platform::setAccessibleKind(this, platform::AccessibleKind::pageTab);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    connect(this, &QAbstractButton::clicked, this, [this] { shell_.select(tab_); });
    // Drawn ahead for the first paint.
    const RootTabButtonLook current = look();
    platform::SymbolImage::prepare(symbol(tab_), symbolSide(current), current.foreground.qColor(), devicePixelRatioF());
}

int RootTabButton::symbolSide(const RootTabButtonLook& look)
{
    return look.weight == FontWeight::semibold ? symbolSize + 1 : symbolSize;
}

bool RootTabButton::isSelectedTab() const
{
    return shell_.selectedTab() == tab_;
}

bool RootTabButton::isFocusedTab() const
{
    const auto& id = shell_.focusedTabID();
    return id && *id == rawValue(tab_);
}

RootTabButtonLook RootTabButton::look(bool selected, bool hovered, bool focused)
{
    RootTabButtonLook out;
    out.foreground = selected ? PremiumPalette::ink : PremiumPalette::inkMuted;
    out.fill = selected || hovered || focused ? PremiumPalette::brandWash : platform::Color::clear();
    out.ring = focused;
    out.weight = selected ? FontWeight::semibold : FontWeight::regular;
    out.captionWeight = selected ? FontWeight::semibold : FontWeight::medium;
    return out;
}

RootTabButtonLook RootTabButton::look() const
{
    return look(isSelectedTab(), hovered_, isFocusedTab());
}

const char* RootTabButton::symbol(AppTab tab)
{
    switch (tab) {
    case AppTab::connect:
        return "power";
    case AppTab::locations:
        return "location";
    case AppTab::support:
        return "lifepreserver";
    case AppTab::settings:
        break;
    }
    return "gearshape";
}

QRectF RootTabButton::captionRect(int width) const
{
    const double textWidth = width - 2 * horizontalPadding;
    // A long title wraps onto more centred lines; it is never shortened.
    const QRectF bounds =
        platform::measuredTextRect(captionFont(isSelectedTab()), QRectF(0, 0, textWidth, 10000),
                                   Qt::AlignHCenter | Qt::TextWordWrap, platform::qs(RootShell::tabTitle(tab_)));
    return QRectF(horizontalPadding, 0, textWidth, std::ceil(bounds.height()));
}

int RootTabButton::heightForWidth(int width) const
{
    const double label = std::max<double>(minimumLabelHeight, symbolSize + labelSpacing + captionRect(width).height());
    return int(std::ceil(label)) + 2 * verticalPadding;
}

QSize RootTabButton::sizeHint() const
{
    return {buttonWidth, heightForWidth(buttonWidth)};
}

QSize RootTabButton::minimumSizeHint() const
{
    return sizeHint();
}

void RootTabButton::paintEvent(QPaintEvent*)
{
    const RootTabButtonLook current = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const QPainterPath shape = platform::continuousRoundedRect(box, 10);
    if (current.fill.opacity > 0)
        painter.fillPath(shape, current.fill.qColor());
    if (current.ring)
        painter.strokePath(shape, platform::borderPen(PremiumPalette::brand.qColor(), 2));

    const QRectF caption = captionRect(width());
    const double label = symbolSize + labelSpacing + caption.height();
    const double top = (height() - label) / 2;
    // The symbol set has one stroke weight.
    const int size = symbolSide(current);
    const QPixmap image =
        platform::SymbolImage::pixmap(symbol(tab_), size, current.foreground.qColor(), devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - size) / 2.0, top + (symbolSize - size) / 2.0), image);
    painter.setPen(current.foreground.qColor());
    painter.setFont(captionFont(isSelectedTab()));
    painter.drawText(caption.translated(0, top + symbolSize + labelSpacing), Qt::AlignHCenter | Qt::TextWordWrap,
                     platform::qs(RootShell::tabTitle(tab_)));
}

void RootTabButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RootTabButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RootTabButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    shell_.setFocusedTabID(std::string(rawValue(tab_)));
}

void RootTabButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    if (isFocusedTab())
        shell_.setFocusedTabID(std::nullopt);
}

RootShell::RootShell(AppTab selected, QWidget* parent) : QWidget(parent), selected_(selected)
{
    // It fills itself with the page colour: the window's background under it is not painted as well.
    setAttribute(Qt::WA_OpaquePaintEvent);
    rail_ = new PlainRect(PremiumPalette::surface, this);
    rail_->setFixedWidth(railWidth);
    auto* railLayout = new QVBoxLayout(rail_);
    railLayout->setContentsMargins(10, 28, 10, 20);
    railLayout->setSpacing(20);
    brand_ = new QWidget(rail_);
    brand_->setFixedSize(34, 34);
    auto* mark = new KorvelBrandMarkView(9, 0.03, brand_);
    mark->setGeometry(0, 0, 34, 34);
    railLayout->addWidget(brand_, 0, Qt::AlignHCenter);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    for (AppTab tab : allCases<AppTab>()) {
        auto* button = new RootTabButton(tab, *this, rail_);
        buttons_[std::size_t(tab)] = button;
        buttons->addWidget(button, 0, Qt::AlignHCenter);
    }
    railLayout->addLayout(buttons);
    railLayout->addStretch(1);

    auto* divider = new PlainRect(PremiumPalette::hairline, this);
    divider->setFixedWidth(1);
    platform::setAccessibilityHidden(divider);

    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(rail_);
    layout_->addWidget(divider);
    setContent(new QWidget(this));
    refresh();
    // A focused control the page hides hands the focus down the chain, which wraps to the first rail button: its
    // ring would read as a second selected tab. The focus stays in the page instead.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (!content_ || !old || !content_->isAncestorOf(old) || old->isVisibleTo(content_))
            return;
        if (std::find(buttons_.begin(), buttons_.end(), now) == buttons_.end())
            return;
        content_->setFocus(Qt::OtherFocusReason);
    });
}

void RootShell::setContent(QWidget* content)
{
    if (content_ == content)
        return;
    if (content_) {
        // Kept, hidden, for the next time its tab is shown.
        layout_->removeWidget(content_);
        content_->hide();
    }
    content_ = content;
    if (content_) {
        content_->setParent(this);
        content_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout_->addWidget(content_, 1);
        // Content new to a window not yet on screen shows with the window. Shown now, it would lay itself out at
        // once, at a size the window never gives it.
        if (content_->isHidden())
            content_->show();
    }
}

void RootShell::setSelectedTab(AppTab tab)
{
    selected_ = tab;
    refresh();
}

void RootShell::select(AppTab tab)
{
    setFocusedTabID(std::string(rawValue(tab)));
    if (QWidget* target = button(tab); target && !target->hasFocus())
        target->setFocus(Qt::OtherFocusReason);
    selected_ = tab;
    refresh();
    emit selectedTabChanged(tab);
}

void RootShell::setFocusedTabID(std::optional<std::string> id)
{
    focusedTabID_ = std::move(id);
    for (auto* b : buttons_)
        b->update();
}

RootTabButton* RootShell::button(AppTab tab) const
{
    return buttons_[std::size_t(tab)];
}

std::string RootShell::tabTitle(AppTab tab)
{
    const AppCopy& copy = AppCopy::current();
    switch (tab) {
    case AppTab::connect:
        return std::string(copy.connectTab);
    case AppTab::locations:
        return std::string(copy.locationsTab);
    case AppTab::support:
        return std::string(copy.supportTab);
    case AppTab::settings:
        break;
    }
    return std::string(copy.settingsTab);
}

std::string RootShell::productName()
{
    return std::string(AppCopy::current().productName);
}

void RootShell::refresh()
{
    setMinimumWidth(minimumContentWidth);
    platform::setAccessibleName(brand_, platform::qs(productName()));
    for (auto* b : buttons_) {
        platform::setAccessibleName(b, platform::qs(tabTitle(b->tab())));
        platform::setPageTabSelected(b, b->isSelectedTab());
        b->updateGeometry();
        b->update();
    }
}

void RootShell::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

void RootShell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), PremiumPalette::page.qColor());
}

} // namespace korvel
