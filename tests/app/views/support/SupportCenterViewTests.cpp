// The support tab over the backend double: its card and pages, the refresh each time the card comes on screen,
// and pictures of every page in the three languages.
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/common/ScrollColumn.h"
#include "app/views/support/SupportCenterComponents.h"
#include "app/views/support/SupportCenterResponsiveLayout.h"
#include "app/views/support/SupportCenterView.h"
#include "app/views/support/SupportPurchaseCareView.h"
#include "app/views/support/SupportServiceStatusView.h"
#include "app/views/support/SupportSnapshotView.h"
#include "app/views/support/care/SupportPurchaseCarePresentation.h"
#include "platform/ui/Workspace.h"
#include "tests/app/views/support/SupportCentreTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QUrl>

namespace korvel::testing {
namespace {

using Destination = SupportDetailDestination;

class SupportCenterViewTest : public SupportCentreTest {
protected:
    // Returns the view unshown, so the test decides when the card first appears and thereby when
    // the first refresh starts.
    std::unique_ptr<SupportCenterView> makeView()
    {
        auto view = std::make_unique<SupportCenterView>(backend);
        view->resize(560, 900);
        return view;
    }

    // Goes through the row's own click, as a user would, and drains so that the page is in place
    // on return.
    static void open(SupportCenterView& view, Destination destination)
    {
        view.primaryPanels()->row(destination)->click();
        drainEventLoop();
    }

    // Needs an open page, because detailPage() is null while the card is showing.
    static void goBack(SupportCenterView& view)
    {
        view.detailPage()->backButton()->click();
        drainEventLoop();
    }

    static std::vector<std::string> labelTexts(QWidget& widget)
    {
        std::vector<std::string> texts;
        // isVisibleTo() asks whether a label would show if the given widget did. Hidden labels are
        // left out even when the widget itself is not on screen.
        for (QLabel* label : widget.findChildren<QLabel*>())
            if (label->isVisibleTo(&widget))
                texts.push_back(label->text().toStdString());
        return texts;
    }
};

TEST_F(SupportCenterViewTest, TheCardListsFourRowsAndEachOpensItsPage)
{
    auto view = makeView();
    view->show();
    drainEventLoop();
    SupportCenterPrimaryPanels& panels = *view->primaryPanels();
    EXPECT_FALSE(panels.selectedDetail());
    EXPECT_TRUE(panels.didOpenRequestedSurface());
    std::vector<std::string> ids;
    for (auto* row : panels.findChildren<CustomerSectionRow*>())
        ids.push_back(row->objectName().toStdString());
    // Compares the whole list, so a missing, extra or reordered row fails.
    EXPECT_EQ(ids, (std::vector<std::string>{"support-section-tickets", "support-section-purchases",
                                             "support-section-diagnostics", "support-section-serviceStatus"}));

    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    EXPECT_EQ(panels.row(Destination::tickets)->accessibleName().toStdString(), en.supportConversationsTitle);
    EXPECT_EQ(panels.row(Destination::tickets)->accessibleDescription().toStdString(), en.sendTicket);
    EXPECT_EQ(panels.row(Destination::purchases)->accessibleName().toStdString(), "Plan and billing help");
    EXPECT_EQ(panels.row(Destination::purchases)->accessibleDescription().toStdString(), "Contact support");
    EXPECT_EQ(panels.row(Destination::diagnostics)->accessibleDescription().toStdString(), en.diagnosticsHint);
    // The backend's values are untouched here, so the row has no status to report.
    EXPECT_EQ(panels.row(Destination::serviceStatus)->accessibleDescription().toStdString(),
              en.serviceStatusUnavailable);

    open(*view, Destination::serviceStatus);
    ASSERT_NE(view->detailPage(), nullptr);
    EXPECT_EQ(view->detailPage()->title(), en.supportServiceHistoryTitle);
    EXPECT_NE(view->detailPage()->findChild<SupportServiceStatusView*>(), nullptr);
    goBack(*view);
    // Going back drops the page as well as the selection, which is why the page has to be looked
    // up again after each opening.
    EXPECT_EQ(view->detailPage(), nullptr);
    EXPECT_FALSE(panels.selectedDetail());

    open(*view, Destination::purchases);
    // The guidance above the account continuity screen, each in its own card.
    auto* care = view->detailPage()->findChild<SupportPurchaseCareView*>();
    auto* continuity = view->detailPage()->findChild<QLabel*>(QStringLiteral("fake-continuity-view"));
    ASSERT_NE(care, nullptr);
    ASSERT_NE(continuity, nullptr);
    EXPECT_NE(care->parentWidget(), continuity->parentWidget());
    // The two sit in different cards, so their own positions have different origins; mapping both
    // to the view makes them comparable.
    EXPECT_LT(care->mapTo(view.get(), QPoint()).y(), continuity->mapTo(view.get(), QPoint()).y());
    goBack(*view);

    open(*view, Destination::tickets);
    EXPECT_NE(view->detailPage()->findChild<QLabel*>(QStringLiteral("fake-ticket-view")), nullptr);
    goBack(*view);
    open(*view, Destination::diagnostics);
    EXPECT_NE(view->detailPage()->findChild<SupportSnapshotView*>(), nullptr);
    // A later appearance of the card changes nothing.
    view->hide();
    view->show();
    drainEventLoop();
    EXPECT_EQ(panels.selectedDetail(), Destination::diagnostics);
}

TEST_F(SupportCenterViewTest, EachAppearanceOfTheCardRefreshesTheServiceStatusOnce)
{
    auto view = makeView();
    EXPECT_EQ(backend->refreshes, 0);
    view->show();
    drainEventLoop();
    EXPECT_EQ(backend->refreshes, 1);
    // Taken while the refresh is still waiting for its answer, so hiding the card meets a running
    // task.
    const TaskHandle first = view->refreshTask();
    // Leaving while it runs cancels it; coming back starts another.
    view->hide();
    EXPECT_TRUE(first.isCancelled());
    view->show();
    drainEventLoop();
    EXPECT_EQ(backend->refreshes, 2);
    // A pushed page hides the card; going back brings it, and a refresh, back.
    open(*view, Destination::tickets);
    EXPECT_TRUE(view->refreshTask().isCancelled());
    goBack(*view);
    // The third refresh: one for the first showing, one for coming back, and one for leaving the
    // tickets page.
    EXPECT_EQ(backend->refreshes, 3);

    // The published status reaches the row and the open page.
    backend->refreshAnswer.resolve(true);
    drainEventLoop();
    // The answered refresh carries no status. The test sets the value and publishes it, as
    // separate steps.
    backend->values.serviceStatus = serviceStatus(RefundPublicStatus::approved);
    backend->publish();
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    // Read without draining, so the row has to follow the published change at once.
    EXPECT_EQ(view->primaryPanels()->row(Destination::serviceStatus)->accessibleDescription().toStdString(),
              en.serviceRefundApproved);
    open(*view, Destination::serviceStatus);
    backend->values.serviceStatus = serviceStatus(RefundPublicStatus::completed);
    backend->publish();
    drainEventLoop();
    const auto texts = labelTexts(*view->detailPage());
    // The page has other labels too, so the text is searched for instead of comparing the whole
    // list.
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(en.serviceRefundCompleted)), texts.end());
}

TEST_F(SupportCenterViewTest, AnotherLanguageShowsAtTheNextBuild)
{
    auto view = makeView();
    view->show();
    drainEventLoop();
    useLanguage(AppLanguage::japanese);
    // The change of language is followed by a published change, and the texts are checked with no
    // turn of the loop in between.
    backend->publish();
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    auto* panels = view->primaryPanels();
    EXPECT_EQ(panels->row(Destination::tickets)->accessibleName().toStdString(), ja.supportConversationsTitle);
    EXPECT_EQ(panels->row(Destination::purchases)->accessibleName().toStdString(), "プランと支払いのヘルプ");
    EXPECT_EQ(panels->row(Destination::serviceStatus)->accessibleDescription().toStdString(),
              ja.serviceStatusUnavailable);
    const auto texts = labelTexts(*view->header());
    // The header has exactly two visible labels, the title and then the body.
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(ja.supportTitle), std::string(ja.supportBody)}));
}

// The card's rows and the header are updated in place: a row with the keyboard focus keeps it while the store
// publishes and while the language changes, and its texts follow.
TEST_F(SupportCenterViewTest, AFocusedRowKeepsTheFocusAcrossChanges)
{
    auto view = makeView();
    view->show();
    drainEventLoop();
    // Becomes null if the row is destroyed, which would show that the card had been rebuilt
    // instead of updated.
    QPointer<CustomerSectionRow> row = view->primaryPanels()->row(Destination::serviceStatus);
    QPointer<QWidget> header = view->header();
    ASSERT_TRUE(row);
    row->setFocus();
    backend->values.serviceStatus = serviceStatus(RefundPublicStatus::completed);
    backend->publish();
    drainEventLoop();
    ASSERT_TRUE(row);
    EXPECT_EQ(view->primaryPanels()->row(Destination::serviceStatus), row.data());
    // Asks the view and not the application, because this answer does not depend on the window
    // being active.
    EXPECT_EQ(view->focusWidget(), row.data());
    // Kept for comparison after the switch. The status stays the same, so a different detail can
    // only come from the language.
    const std::string englishDetail = row->detail();

    useLanguage(AppLanguage::japanese);
    backend->publish();
    drainEventLoop();
    ASSERT_TRUE(row);
    EXPECT_EQ(view->focusWidget(), row.data());
    EXPECT_EQ(view->header(), header.data());
    const AppCopy& ja = AppCopy::forLanguage(AppLanguage::japanese);
    EXPECT_EQ(row->accessibleName().toStdString(), ja.supportServiceHistoryTitle);
    EXPECT_NE(row->detail(), englishDetail);
    // What a screen reader gets has to change together with the visible detail.
    EXPECT_EQ(row->accessibleDescription().toStdString(), row->detail());
    EXPECT_EQ(labelTexts(*view->header()),
              (std::vector<std::string>{std::string(ja.supportTitle), std::string(ja.supportBody)}));
    // Exactly the four rows: none left over from a build before.
    EXPECT_EQ(view->primaryPanels()->findChildren<CustomerSectionRow*>().size(), 4u);
}

// The purchase-care page is made again only for another text: a change of something else (the controller's
// state, say) keeps its links and the focus on one of them.
TEST_F(SupportCenterViewTest, ThePurchasePageKeepsAFocusedLinkAcrossChangesOfOtherValues)
{
    // This entitlement and experience give the page links to focus; the assertion on
    // actionButtons() makes sure of it before front() is used.
    Entitlement entitlement;
    entitlement.source = EntitlementSource::appStore;
    backend->values.entitlement = entitlement;
    backend->values.clientExperience = experience(false);
    auto view = makeView();
    view->show();
    drainEventLoop();
    open(*view, Destination::purchases);
    auto* care = view->detailPage()->findChild<SupportPurchaseCareView*>();
    ASSERT_NE(care, nullptr);
    ASSERT_FALSE(care->actionButtons().empty());
    QPointer<QAbstractButton> link = care->actionButtons().front();
    link->setFocus();
    // Publishes without changing a value, so the page's text is the same and its widgets have to
    // survive.
    backend->publish();
    drainEventLoop();
    ASSERT_TRUE(link) << "an unchanged page was made anew";
    EXPECT_EQ(view->focusWidget(), link.data());

    // Another language is made again in it.
    QPointer<SupportPurchaseCareView> before = care;
    useLanguage(AppLanguage::japanese);
    backend->publish();
    drainEventLoop();
    // An object given to deleteLater() lives until its deferred delete event is handled. Sending
    // those events here lets the old page go before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(before);
    EXPECT_NE(view->detailPage()->findChild<SupportPurchaseCareView*>(), nullptr);
}

TEST_F(SupportCenterViewTest, TheColumnIsAtMost860WideAndCentred)
{
    auto view = makeView();
    // Wider than the 860 limit, so the column stops growing and the rest becomes margin.
    view->resize(1200, 800);
    view->show();
    drainEventLoop();
    QWidget* column = view->rootPage()->columnWidget();
    EXPECT_EQ(column->width(), 860);
    const int left = column->mapTo(view.get(), QPoint()).x();
    // Half of the space left over, which is 170 in a viewport of 1200. The tolerance of 1 allows
    // for rounding when that space is odd.
    EXPECT_NEAR(left, (view->rootPage()->viewport()->width() - 860) / 2, 1);
    EXPECT_EQ(view->primaryPanels()->mapTo(column, QPoint()).x(), 16);
    view->resize(500, 800);
    drainEventLoop();
    // Below the limit the column fills the viewport, and 32 is the 16 point inset on both sides.
    EXPECT_EQ(view->primaryPanels()->width(), view->rootPage()->viewport()->width() - 32);
}

TEST_F(SupportCenterViewTest, CareLinksOpenThroughTheDesktop)
{
    std::vector<std::string> opened;
    // The handler records the address and reports success, so nothing reaches the real desktop.
    platform::Workspace::setHandler([&](const QUrl& url) {
        opened.push_back(url.toString().toStdString());
        return true;
    });
    backend->values.clientExperience = experience(std::nullopt);
    // Only this link is given plain http; the other two keep what experience() supplied.
    backend->values.clientExperience->links.support = url("http://care.example.net/plain");
    SupportPurchaseCareView care(SupportPurchaseCarePresentation::make(backend->inputs()));
    ASSERT_EQ(care.actionButtons().size(), 3u);
    // A link from the document that is not https is not opened.
    care.actionButtons()[0]->click();
    care.actionButtons()[1]->click();
    care.actionButtons()[2]->click();
    // The handler holds a reference to the local list, so it is removed while that list still
    // exists.
    platform::Workspace::setHandler({});
    ASSERT_EQ(opened.size(), 2u);
    // The first address on record comes from the second button, which shows that the first click
    // was refused.
    EXPECT_EQ(opened[0], "https://care.example.net/refunds");
}

// Every page in each language, at the window's default and smallest sizes and at a narrow width.
TEST_F(SupportCenterViewTest, Pictures)
{
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        useLanguage(language);
        // At the window's default and smallest sizes; the name tells which.
        const auto shoot = [](QWidget& view, const std::string& name) {
            for (const auto& [sizeTag, size] : otherTabSizes)
                renderScreenshot(view, name + "-" + sizeTag, size);
        };
        const std::string suffix = "-" + std::string(rawValue(language));
        // The previous language left a status, an entitlement and an accepted disclosure behind,
        // so each round starts from empty values.
        backend->values = {};
        backend->withTicketView = false;
        backend->withContinuityView = false;
        {
            // This view lives in its own block and is gone before the status is set, so its
            // pictures show the card without one.
            auto view = makeView();
            shoot(*view, "support-centre-card-unavailable" + suffix);
        }
        auto status = serviceStatus(RefundPublicStatus::processing, ServiceCreditPublicStatus::applied);
        status.serviceCredit.hours = 48;
        backend->values.serviceStatus = status;
        backend->values.clientExperience = experience(false);
        Entitlement entitlement;
        entitlement.source = EntitlementSource::appStore;
        backend->values.entitlement = entitlement;
        // One view is taken through all the pages that follow, going back to the card between
        // them.
        auto view = makeView();
        shoot(*view, "support-centre-card" + suffix);
        open(*view, Destination::serviceStatus);
        shoot(*view, "support-centre-service-status" + suffix);
        goBack(*view);
        open(*view, Destination::purchases);
        shoot(*view, "support-centre-purchases" + suffix);
        renderScreenshot(*view, "support-centre-purchases-narrow" + suffix, QSize(360, 720));
        goBack(*view);
        open(*view, Destination::diagnostics);
        shoot(*view, "support-centre-diagnostics-notice" + suffix);
        // Changed while the diagnostics page is open, so the published change has to turn the
        // notice into the sent state on the same page.
        backend->values.hasAcceptedDataUseDisclosure = true;
        backend->values.hasDeviceSession = true;
        backend->values.diagnosticsMessage = std::string(AppCopy::current().diagnosticsSent);
        backend->publish();
        shoot(*view, "support-centre-diagnostics-sent" + suffix);
        renderScreenshot(*view, "support-centre-diagnostics-narrow" + suffix, QSize(340, 720));
        goBack(*view);
        // The backend returns no ticket view in this test, so the page shows its placeholder.
        open(*view, Destination::tickets);
        shoot(*view, "support-centre-tickets-placeholder" + suffix);
    }
}

// Wrapped rows of actions get the height they need inside their panel, at any width and in every language.
TEST_F(SupportCenterViewTest, PurchaseActionsThatWrapStayInsideTheirPanel)
{
    Entitlement entitlement;
    entitlement.source = EntitlementSource::appStore;
    backend->values.entitlement = entitlement;
    backend->values.clientExperience = experience(false);
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        useLanguage(language);
        for (int width : {300, 360, 560}) {
            // Adds the language and width to a failure, which the loops would otherwise leave
            // unclear.
            SCOPED_TRACE(std::string(rawValue(language)) + " at " + std::to_string(width));
            auto view = makeView();
            view->resize(width, 720);
            // Opened before the view is shown, so the first layout on screen already has the page
            // at its final width.
            open(*view, Destination::purchases);
            view->show();
            QCoreApplication::processEvents();
            auto* care = view->findChild<QWidget*>("support-purchase-care");
            ASSERT_NE(care, nullptr);
            // A panel lower than the height its wrapped content asks for at this width would cut
            // off the last row.
            EXPECT_GE(care->height(), care->heightForWidth(care->width()));
            int actions = 0;
            for (auto* button : care->findChildren<QAbstractButton*>()) {
                ++actions;
                // A button's geometry is given in its parent's coordinates, so it can be compared
                // with the panel's own rectangle as long as the panel is that parent.
                EXPECT_TRUE(care->rect().contains(button->geometry())) << button->objectName().toStdString();
            }
            // Makes sure the loop met the expected buttons; with none found, the containment check
            // would pass without testing anything.
            EXPECT_EQ(actions, 3);
        }
    }
}

} // namespace
} // namespace korvel::testing
