// The connection-details page: when sending is offered, what the status line shows, and what a send hands on.
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/views/sheets/CompactDataUseNoticeView.h"
#include "app/views/support/SupportCenterComponents.h"
#include "app/views/support/SupportPrivacyEvidenceFactsView.h"
#include "app/views/support/SupportSnapshotView.h"
#include "platform/text/Text.h"
#include "tests/app/views/support/SupportCentreTestSupport.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>

namespace korvel::testing {
namespace {

// The tests start from the backend's default values, in which the disclosure is not accepted. A
// test changes those values before it builds the view, or publishes afterwards so that the view
// picks them up.
class SupportSnapshotTest : public SupportCentreTest {
protected:
    // Sets the two inputs the send gate needs. The service status stays unset, and the gate counts
    // a missing status as permission, so these two are enough.
    void readyToSend()
    {
        backend->values.hasAcceptedDataUseDisclosure = true;
        backend->values.hasDeviceSession = true;
    }
};

TEST_F(SupportSnapshotTest, SendIsOfferedOnlyWhenDisclosureSessionAndServiceAllow)
{
    struct Case {
        const char* name;
        bool accepted;
        bool hasDeviceSession;
        // No value means the inputs carry no service status at all. That is not the same as a
        // status that says no: the first allows the send, the second blocks it.
        std::optional<bool> canSendDiagnostics;
        bool expected;
    };
    const std::vector<Case> cases{
        {"not accepted", false, true, std::nullopt, false},
        {"no device session", true, false, std::nullopt, false},
        {"no service status yet", true, true, std::nullopt, true},
        {"service refuses", true, true, false, false},
        {"service allows", true, true, true, true},
    };
    // Each case goes through the static check and then through a view built on the same inputs, so
    // the rule and the button cannot drift apart unnoticed.
    for (const auto& c : cases) {
        SupportCenterInputs in;
        in.hasAcceptedDataUseDisclosure = c.accepted;
        in.hasDeviceSession = c.hasDeviceSession;
        if (c.canSendDiagnostics) {
            in.serviceStatus = serviceStatus();
            in.serviceStatus->support.canSendDiagnostics = *c.canSendDiagnostics;
        }
        EXPECT_EQ(SupportSnapshotView::isSendDiagnosticsAvailable(in), c.expected) << c.name;
        backend->values = in;
        SupportSnapshotView view(backend);
        EXPECT_EQ(view.sendButton()->isEnabled(), c.expected) << c.name;
        // The notice depends on the disclosure alone. With no device session or a refusing service
        // the button is disabled, yet no notice appears.
        EXPECT_EQ(view.dataUseNotice() != nullptr, !c.accepted) << c.name;
    }
}

TEST_F(SupportSnapshotTest, StatusLinePrefersTheScreensOwnMessageThenTheUploadOutcome)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    SupportCenterInputs in;
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::nullopt, in), en.diagnosticsHint);
    in.diagnosticsMessage = std::string(en.diagnosticsSent);
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::nullopt, in), en.diagnosticsSent);
    // The inputs still hold the sent text here, so the screen's own message has to win over a
    // stored outcome and not just fill a gap.
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::string(en.dataUseNeedsAcceptance), in),
              en.dataUseNeedsAcceptance);
    // An empty text is still a text.
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::string(), in), "");
    // The stored outcome follows the same rule: presence decides, not length. A check for an empty
    // string would bring the hint back here.
    in.diagnosticsMessage = "";
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::nullopt, in), "");

    // A stored outcome keeps its language; the hint follows the language in force.
    in.diagnosticsMessage.reset();
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::nullopt, in),
              AppCopy::forLanguage(AppLanguage::japanese).diagnosticsHint);
    // The English text was stored before this call and Japanese is in force, yet the text comes
    // back unchanged: outcomes are shown as stored and not looked up again.
    in.diagnosticsMessage = std::string(en.diagnosticsIssue);
    EXPECT_EQ(SupportSnapshotView::diagnosticsStatusText(std::nullopt, in), en.diagnosticsIssue);
}

TEST_F(SupportSnapshotTest, RefusedSendAsksForTheDisclosureAndAcceptingClearsIt)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    // With a session present, the disclosure is the only condition that keeps the gate closed. The
    // earlier upload outcome is set so that it can be seen to return once the screen's own message
    // is gone.
    backend->values.hasDeviceSession = true;
    backend->values.diagnosticsMessage = std::string(en.diagnosticsSent);
    SupportSnapshotView view(backend);
    EXPECT_FALSE(view.sendButton()->isEnabled());
    ASSERT_NE(view.dataUseNotice(), nullptr);

    // The action checks the gate itself even though the button is disabled.
    view.sendDiagnostics();
    drainEventLoop();
    EXPECT_EQ(backend->storeMessage, "needs acceptance");
    EXPECT_EQ(view.localMessage(), std::string(en.dataUseNeedsAcceptance));
    EXPECT_EQ(view.statusLine()->text().toStdString(), en.dataUseNeedsAcceptance);
    // The refusal comes before the first step of a send, so neither the runtime refresh nor the
    // upload has started.
    EXPECT_EQ(backend->runtimeRefreshes, 0);
    EXPECT_TRUE(backend->uploads.empty());

    // Accepting through the notice's own button has to do four things: tell the store, drop the
    // local message, remove the notice and enable sending.
    view.dataUseNotice()->actionButton()->click();
    drainEventLoop();
    EXPECT_EQ(backend->storeMessage, "accepted");
    EXPECT_FALSE(view.localMessage());
    EXPECT_EQ(view.dataUseNotice(), nullptr);
    // The local message only covered the stored outcome. Once it is cleared, the line falls back
    // to the earlier upload result and not to the hint.
    EXPECT_EQ(view.statusLine()->text().toStdString(), en.diagnosticsSent);
    EXPECT_TRUE(view.sendButton()->isEnabled());
}

TEST_F(SupportSnapshotTest, SendRefreshesTheSnapshotFirstThenUploadsStateAndSnapshot)
{
    readyToSend();
    // The state is connected at the press and becomes disconnected while the refresh is pending,
    // so the uploaded text tells which moment was read.
    backend->state = ConnectionState::connected();
    SupportSnapshotView view(backend);
    view.sendDiagnostics();
    drainEventLoop();
    EXPECT_EQ(backend->runtimeRefreshes, 1);
    // Nothing is read before the refresh ends: what it leaves is what is sent.
    EXPECT_TRUE(backend->uploads.empty());
    TunnelRuntimeSnapshot snapshot;
    snapshot.status = "running";
    backend->snapshot = snapshot;
    backend->state = ConnectionState::disconnected();
    // Only this answer lets the send go on. State and snapshot were both replaced before it, and
    // the upload must carry the replacements.
    backend->runtimeAnswer.resolve(true);
    drainEventLoop();
    ASSERT_EQ(backend->uploads.size(), 1u);
    EXPECT_EQ(backend->uploads[0].first, "disconnected");
    EXPECT_EQ(backend->uploads[0].second, snapshot);

    // No busy guard: a second press starts a second upload while the first still runs.
    view.sendDiagnostics();
    // The refresh answer was resolved above, so the second send gets past that step without
    // another resolve.
    drainEventLoop();
    EXPECT_EQ(backend->uploads.size(), 2u);
    EXPECT_TRUE(view.sendButton()->isEnabled());
}

// The page is updated in place: the focused send button, and the notice's accept button, keep the focus while
// the store publishes and the language changes, and their texts follow.
TEST_F(SupportSnapshotTest, FocusedButtonsKeepTheFocusAcrossChanges)
{
    backend->values.hasDeviceSession = true;
    // The view is a child of the window, which deletes it. The focus checks ask the window for its
    // focus widget, which Qt keeps for a window even when it is not the active one.
    QWidget window;
    auto* view = new SupportSnapshotView(backend, &window);
    window.show();
    drainEventLoop();
    struct Case {
        const char* name;
        // The button is looked up when called and not when the table is built, so the later
        // comparison uses whichever button the page holds at that time.
        std::function<QAbstractButton*()> button;
    } cases[] = {
        {"accept", [&]() -> QAbstractButton* { return view->dataUseNotice()->actionButton(); }},
        {"send", [&]() -> QAbstractButton* { return view->sendButton(); }},
    };
    // The order of the cases matters. The accept button exists only until the disclosure is
    // accepted, which the end of the first pass does; the publish at the start of the second pass
    // then enables the send button, and Qt gives no focus to a disabled widget.
    for (const auto& c : cases) {
        useLanguage(AppLanguage::english);
        backend->publish();
        drainEventLoop();
        // QPointer turns null when its object is deleted, so a page that rebuilt the button fails
        // the assertions below and leaves no dangling pointer to read.
        QPointer<QAbstractButton> button = c.button();
        ASSERT_TRUE(button) << c.name;
        button->setFocus();
        const QString english = button->text();
        // The text carries the case name, so the status line cannot pass on what the previous pass
        // left there.
        backend->values.diagnosticsMessage = std::string("Sent for ") + c.name;
        backend->publish();
        drainEventLoop();
        ASSERT_TRUE(button) << c.name;
        EXPECT_EQ(window.focusWidget(), button.data()) << c.name;
        EXPECT_EQ(view->statusLine()->text().toStdString(), std::string("Sent for ") + c.name);
        useLanguage(AppLanguage::japanese);
        backend->publish();
        drainEventLoop();
        ASSERT_TRUE(button) << c.name;
        EXPECT_EQ(c.button(), button.data()) << c.name;
        EXPECT_EQ(window.focusWidget(), button.data()) << c.name;
        // The same object now shows another text, which proves it was retranslated in place.
        EXPECT_NE(button->text(), english) << c.name;
        // The send becomes possible once the disclosure is accepted; the button is the same one.
        backend->values.hasAcceptedDataUseDisclosure = true;
    }
    EXPECT_TRUE(view->sendButton()->isEnabled());
    EXPECT_EQ(view->dataUseNotice(), nullptr);
}

TEST_F(SupportSnapshotTest, ConnectionStateTextForm)
{
    // The fraction is there to show that seconds are cut and not rounded: 56.75 is written as 56,
    // not 57.
    const Date until = Date::fromUnixSeconds(1797675296.75); // 2026-12-19 10:14:56.75 UTC
    EXPECT_EQ(connectionStateReportText(ConnectionState::paused(until)), "paused(2026-12-19 10:14:56 +0000)");
    // The input holds quotes, a backslash, a space and a line break. Quotes and backslash gain a
    // backslash, the line break becomes a backslash and an n, and the space stays, so the report
    // text keeps to one line.
    EXPECT_EQ(connectionStateReportText(ConnectionState::error("Tunnel \"down\"\\ \n")),
              "error(\"Tunnel \\\"down\\\"\\\\ \\n\")");
    EXPECT_EQ(connectionStateReportText(ConnectionState::connecting()), "connecting");
    EXPECT_EQ(connectionStateReportText(ConnectionState::connected()), "connected");
    EXPECT_EQ(connectionStateReportText(ConnectionState::disconnecting()), "disconnecting");
    EXPECT_EQ(connectionStateReportText(ConnectionState::disconnected()), "disconnected");
}

TEST_F(SupportSnapshotTest, PrivacyFactsFollowTheNoLogEvidenceOnly)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's argument.
    EXPECT_TRUE((SupportPrivacyEvidenceFactsView{std::nullopt, en}.makeFacts(nullptr).empty()));
    // Verified but blocked from release: the block outranks even this state, and no fact is made.
    const CustomerClaimEvidenceItem blocked{CustomerClaimEvidenceState::verified, "Audited", true};
    EXPECT_TRUE((SupportPrivacyEvidenceFactsView{blocked, en}.makeFacts(nullptr).empty()));
    // Once the block is off, the state makes no difference. All three give the same two facts in
    // the same order.
    for (auto state : {CustomerClaimEvidenceState::monitored, CustomerClaimEvidenceState::limitedUntilVerified,
                       CustomerClaimEvidenceState::verified}) {
        QWidget parent;
        const auto facts =
            SupportPrivacyEvidenceFactsView{CustomerClaimEvidenceItem{state, "label", false}, en}.makeFacts(&parent);
        ASSERT_EQ(facts.size(), 2u);
        EXPECT_EQ(facts[0]->title(), "No activity logs");
        EXPECT_EQ(facts[0]->systemImage(), "eye.slash.fill");
        EXPECT_EQ(facts[1]->title(), "No DNS query logs");
        EXPECT_EQ(facts[1]->systemImage(), "lock.doc.fill");
    }

    // On the page: the document's other items never count.
    readyToSend();
    auto document = experience(true);
    // Only the leak protection item is released. The no-log item is still blocked, so the row must
    // stay empty.
    document.claimEvidence->leakProtection.releaseBlocked = false;
    backend->values.clientExperience = document;
    SupportSnapshotView view(backend);
    auto* row = static_cast<SupportPrivacyEvidenceRow*>(view.privacyEvidenceRow());
    EXPECT_TRUE(row->facts().empty());
    document.claimEvidence->noLogPosture.releaseBlocked = false;
    backend->values.clientExperience = document;
    backend->publish();
    // The row is fetched again after the publish, so the test holds whether the page keeps the row
    // or replaces it.
    row = static_cast<SupportPrivacyEvidenceRow*>(view.privacyEvidenceRow());
    ASSERT_EQ(row->facts().size(), 2u);
    // Side by side when both fit, stacked when not.
    const int both = row->sizeHint().width();
    // The preferred width is the exact limit: at that width the facts stand side by side, and one
    // pixel less stacks them. The height for a width has to follow the same choice, or a stacked
    // row would be given too little room.
    EXPECT_TRUE(row->isHorizontal(both));
    EXPECT_FALSE(row->isHorizontal(both - 1));
    EXPECT_GT(row->heightForWidth(both - 1), row->heightForWidth(both));
}

} // namespace
} // namespace korvel::testing
