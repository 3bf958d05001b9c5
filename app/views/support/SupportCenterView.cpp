/*
 * Keeps a root page and at most one pushed page in a stack, driven by the card's selection. A
 * click or a back request changes only that selection; its signal then swaps the pages, moves the
 * focus and starts or cancels the service-status refresh. Changes of the backend or the language
 * go through refresh(), which renews texts and factories without replacing the root page's
 * widgets. The factories share ownership of the backend and read it when a page is built, so a
 * page shows the state at that moment, and some panels go on rebuilding themselves after that.
 */
#include "app/views/support/SupportCenterView.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/common/ScrollColumn.h"
#include "app/views/support/SupportCenterComponents.h"
#include "app/views/support/SupportCenterResponsiveLayout.h"
#include "app/views/support/SupportPurchaseCareView.h"
#include "app/views/support/SupportServiceStatusView.h"
#include "app/views/support/SupportSnapshotView.h"
#include "app/views/support/care/SupportPurchaseCarePresentation.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <string>
#include <tuple>

namespace korvel {

namespace {

constexpr int columnMaxWidth = 860;

// A light panel whose content is a view built afresh from the backend when what it reads, the language or what
// `readsTheClock` gives has changed: most changes of the store and the controller touch none of them, and a view
// kept keeps the focus on its links and tells a reader of no new names.
class RebuildingPanel : public SupportPanel {
public:
    // The backend is copied into the member, not moved, because the connection below still uses
    // the parameter. The first build happens here, so the panel has content as soon as it exists.
    RebuildingPanel(std::shared_ptr<SupportCenterBackend> backend, std::function<QWidget*()> build,
                    std::function<std::string()> readsTheClock = {})
        : SupportPanel(false), backend_(backend), build_(std::move(build)), readsTheClock_(std::move(readsTheClock)),
          host_(new QWidget(this)), layout_(new QVBoxLayout(host_))
    {
        layout_->setContentsMargins(0, 0, 0, 0);
        addContent(host_);
        connect(backend.get(), &SupportCenterBackend::changed, this, [this] { rebuild(); });
        rebuild();
    }

private:
    void rebuild()
    {
        // Everything the built view depends on, gathered for comparison. If the credit text goes
        // from "5h" to "4h" with the same inputs, the third part differs and the view is rebuilt.
        // Time alone starts nothing: the check runs when the backend reports a change.
        auto shown = std::make_tuple(backend_->inputs(), std::string(rawValue(appLanguage::current())),
                                     readsTheClock_ ? readsTheClock_() : std::string());
        // Without current_ in the test, a first key equal to the default one would leave the panel
        // empty.
        if (current_ && shown == shown_)
            return;
        shown_ = std::move(shown);
        if (current_) {
            layout_->removeWidget(current_);
            current_->hide();
            // Deleted later, since the change may have been set off from inside the old view,
            // whose handler must still return. Until then it is hidden and out of the layout.
            current_->deleteLater();
        }
        // The builder must return a widget, never null: it is used at once.
        current_ = build_();
        current_->setParent(host_);
        layout_->addWidget(current_);
    }

    std::shared_ptr<SupportCenterBackend> backend_;
    std::function<QWidget*()> build_;
    std::function<std::string()> readsTheClock_;
    QWidget* host_;
    QVBoxLayout* layout_;
    QWidget* current_ = nullptr;
    std::tuple<SupportCenterInputs, std::string, std::string> shown_;
};

// The panel comes back without a parent; whoever adds it to a page or layout takes it over.
SupportPanel* panelWith(QWidget* content)
{
    auto* panel = new SupportPanel(false);
    panel->addContent(content);
    return panel;
}

} // namespace

SupportCenterView::SupportCenterView(std::shared_ptr<SupportCenterBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend))
{
    setObjectName(QStringLiteral("tab-support"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    // Only the page in it is something a reader should hear of.
    platform::setAccessibleKind(stack_, platform::AccessibleKind::container);
    layout->addWidget(stack_);
    root_ = new ScrollColumn(columnMaxWidth, QMargins(16, 12, 16, 24), 18, PremiumPalette::page, stack_);
    root_->setObjectName(QStringLiteral("support-centre"));
    root_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stack_->addWidget(root_);
    // Makes header_ and panels_, so it must run before the stretch, which has to stay below them,
    // and before the connection to panels_.
    refresh();
    root_->column()->addStretch(1);
    connect(panels_, &SupportCenterPrimaryPanels::selectedDetailChanged, this, &SupportCenterView::selectionChanged);
    connect(backend_.get(), &SupportCenterBackend::changed, this, [this] { refresh(); });
}

SupportCenterView::~SupportCenterView()
{
    // The task holds its own share of the backend and does not use the view, so it need not have
    // ended before the view goes.
    cancelRefresh();
}

SupportCenterPresentation SupportCenterView::presentation() const
{
    return SupportCenterPresentation::make(backend_->inputs());
}

void SupportCenterView::refresh()
{
    const AppCopy& copy = AppCopy::current();
    const auto care = SupportPurchaseCarePresentation::make(backend_->inputs());
    // A local share for the factories to capture, so none of them holds a pointer to this view.
    auto backend = backend_;
    // Filled by position: four factories, then a title and a detail for each row in the same
    // order. The eight texts have one type, so two swapped entries would compile and show on the
    // wrong row.
    SupportCenterPrimaryPanels::Contents contents{
        [backend]() -> QWidget* {
            auto* panel = new SupportPanel(false);
            QWidget* tickets = backend->makeTicketView(panel);
            // With no ticket view to show, the page falls back to the support text, read in the
            // language in force when the page opens.
            if (!tickets)
                tickets = premiumLabel(std::string(AppCopy::current().supportBody),
                                       premiumFont(platform::TextStyle::callout), PremiumPalette::inkMuted, panel);
            panel->addContent(tickets);
            return panel;
        },
        [backend]() -> QWidget* {
            auto* column = new QWidget;
            auto* layout = new QVBoxLayout(column);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(18);
            // Only the guidance is rebuilt on changes; the continuity view below it is made once
            // for each opened page.
            layout->addWidget(new RebuildingPanel(backend, [backend] {
                return new SupportPurchaseCareView(SupportPurchaseCarePresentation::make(backend->inputs()));
            }));
            // Made first so that it can be the view's parent. If the backend gives no view it is
            // deleted, not yet in the layout, and no empty panel appears.
            auto* continuity = new SupportPanel(false);
            if (QWidget* view = backend->makeAccountContinuityView(continuity)) {
                continuity->addContent(view);
                layout->addWidget(continuity);
            } else {
                delete continuity;
            }
            return column;
        },
        [backend]() -> QWidget* { return panelWith(new SupportSnapshotView(backend)); },
        [backend]() -> QWidget* {
            return new RebuildingPanel(
                backend,
                [backend] { return new SupportServiceStatusView(SupportCenterPresentation::make(backend->inputs())); },
                [backend] {
                    // The credit's summary counts down from the clock.
                    const auto presentation = SupportCenterPresentation::make(backend->inputs());
                    // Compared as finished texts, so passing time causes a rebuild only once a
                    // displayed text would differ.
                    return SupportServiceStatusView::refundText(presentation) + '\n' +
                           presentation.serviceCreditSummary();
                });
        },
        std::string(copy.supportConversationsTitle),
        std::string(copy.sendTicket),
        care.copy.title,
        care.managementAction.label,
        std::string(copy.diagnostics),
        std::string(copy.diagnosticsHint),
        std::string(copy.supportServiceHistoryTitle),
        presentation().serviceStatusSummary(),
    };

    // The header and the card are made once; a change sets their texts.
    if (header_) {
        header_->setTexts(std::string(copy.supportTitle), std::string(copy.supportBody));
    } else {
        // Added before the card on the first run, which puts it on top of the column.
        header_ = new CustomerSectionHeader(std::string(copy.supportTitle), std::string(copy.supportBody));
        header_->setObjectName(QStringLiteral("support-header"));
        root_->addWidget(header_);
    }
    if (panels_) {
        panels_->setContents(std::move(contents));
    } else {
        panels_ = new SupportCenterPrimaryPanels(std::move(contents));
        root_->addWidget(panels_);
    }
    // A pushed page stays open in the language in force.
    if (const auto selected = panels_->selectedDetail(); page_ && selected)
        page_->setTitle(panels_->title(*selected));
}

void SupportCenterView::selectionChanged()
{
    const auto selected = panels_->selectedDetail();
    // Back from a page that had the keyboard puts it on the row that opened the page.
    std::optional<SupportDetailDestination> leaving;
    // Looked up before the page is hidden, because hiding it would move the focus. No focus at all
    // counts as the page's; focus elsewhere in the window is left where it is.
    const QWidget* within = window()->focusWidget();
    if (page_ && !selected && (!within || page_->isAncestorOf(within)))
        leaving = shownDetail_;
    // Overwritten only after the row being left has been taken from it.
    shownDetail_ = selected;
    if (page_) {
        stack_->removeWidget(page_);
        page_->hide();
        page_->deleteLater();
        // Cleared at once, although the page lives on until the event loop deletes it, so
        // refresh() cannot set a title on it.
        page_ = nullptr;
    }
    if (!selected) {
        // The root page is shown first, so the row is on screen when it takes the focus.
        stack_->setCurrentWidget(root_);
        if (CustomerSectionRow* row = leaving ? panels_->row(*leaving) : nullptr)
            row->setFocus(Qt::OtherFocusReason);
        // While the view is hidden no refresh starts here; showEvent() does it when the view
        // appears.
        if (isVisible())
            startRefresh();
        return;
    }
    // The card leaves the screen while a page is pushed.
    cancelRefresh();
    page_ = new CustomerDetailPage(panels_->title(*selected));
    page_->setObjectName(QStringLiteral("support-page-") + platform::qs(rawValue(*selected)));
    // A null content adds nothing, but the page is still pushed and can be left again.
    if (QWidget* content = panels_->makeContent(*selected))
        page_->addContent(content);
    // Going back only clears the selection, and the signal that follows removes the page. The
    // timer lets the page finish emitting first.
    connect(page_, &CustomerDetailPage::backRequested, this,
            [this] { QTimer::singleShot(0, this, [this] { panels_->setSelectedDetail(std::nullopt); }); });
    stack_->addWidget(page_);
    stack_->setCurrentWidget(page_);
}

void SupportCenterView::startRefresh()
{
    // At most one refresh is left running: an unfinished one is cancelled before its handle is
    // replaced.
    cancelRefresh();
    refresh_ = TaskHandle::start([backend = backend_](CancellationToken) -> Task<void> {
        auto refreshing = backend->refreshServiceStatus();
        co_await refreshing;
    });
}

void SupportCenterView::cancelRefresh()
{
    // A handle that never started a task is not valid, and a finished one is left as it is for
    // refreshTask() to report.
    if (refresh_.isValid() && !refresh_.isFinished())
        refresh_.cancel();
}

void SupportCenterView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // With a page pushed the card is not on screen, so the refresh waits until the user goes back.
    if (!panels_->selectedDetail())
        startRefresh();
}

void SupportCenterView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    cancelRefresh();
}

void SupportCenterView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Put off to the event loop, so the texts are set after this event has been handled.
    if (event->type() == QEvent::LanguageChange)
        QTimer::singleShot(0, this, [this] { refresh(); });
}

} // namespace korvel
