/*
 * Makes the page's widgets once and then writes the backend's state into them. Each change signal
 * and each action's message change ends in refresh(), which reads the inputs afresh and sets
 * texts, visibility and the button's state. Clicks reach the page through zero-length timers, and
 * a send runs as a task that owns the backend rather than the page.
 */
#include "app/views/support/SupportSnapshotView.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/sheets/CompactDataUseNoticeView.h"
#include "app/views/support/SupportCenterComponents.h"
#include "app/views/support/SupportPrivacyEvidenceFactsView.h"
#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/ui/QtText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

using platform::FontWeight;
using platform::TextStyle;

bool SupportSnapshotView::isSendDiagnosticsAvailable(const SupportCenterInputs& inputs)
{
    if (!inputs.hasAcceptedDataUseDisclosure || !inputs.hasDeviceSession)
        return false;
    // An absent service status does not block sending; only a present one that disallows
    // diagnostics does.
    return !inputs.serviceStatus || inputs.serviceStatus->support.canSendDiagnostics;
}

std::string SupportSnapshotView::diagnosticsStatusText(const std::optional<std::string>& localMessage,
                                                       const SupportCenterInputs& inputs)
{
    // A local message covers the store's outcome until it is reset, which is why accepting the
    // notice and a send that passes the gate both clear it.
    if (localMessage)
        return *localMessage;
    if (inputs.diagnosticsMessage)
        return *inputs.diagnosticsMessage;
    return std::string(AppCopy::current().diagnosticsHint);
}

SupportSnapshotView::SupportSnapshotView(std::shared_ptr<SupportCenterBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend))
{
    setObjectName(QStringLiteral("support-snapshot"));
    // Made once; refresh() sets texts, states and visibility, so the focus and the page's scroll stay.
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(14);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(
        supportSymbolLabel("shield.lefthalf.filled.badge.checkmark", 24, PremiumPalette::brand, QSize(32, 34), this), 0,
        Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(5);
    title_ = premiumLabel({}, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, this);
    texts->addWidget(title_);
    statusLine_ = premiumLabel({}, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, this);
    statusLine_->setObjectName(QStringLiteral("support-diagnostics-status"));
    texts->addWidget(statusLine_);
    header->addLayout(texts, 1);
    column_->addLayout(header);

    // Becomes null when the page is destroyed; the callback kept in the notice tests it before it
    // touches the page.
    QPointer<SupportSnapshotView> self(this);
    notice_ = new CompactDataUseNoticeView({{},
                                            {},
                                            {},
                                            {},
                                            [self] {
                                                // Leave the button's own click handling first.
                                                QTimer::singleShot(0, self, [self] {
                                                    if (self)
                                                        self->acceptDataUse();
                                                });
                                            }},
                                           true, this);
    column_->addWidget(notice_);

    sendButton_ = new PremiumButton(PremiumButtonKind::primary, {}, this);
    sendButton_->setObjectName(QStringLiteral("support-send-diagnostics"));
    sendButton_->setSymbol("paperplane.fill");
    sendButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Runs once the button's click handling has unwound, since sendDiagnostics() may change the
    // button's text and state. As the timer's context is the page, destroying the page first drops
    // the call.
    connect(sendButton_, &QAbstractButton::clicked, this,
            [this] { QTimer::singleShot(0, this, [this] { sendDiagnostics(); }); });
    column_->addWidget(sendButton_);
    connect(backend_.get(), &SupportCenterBackend::changed, this, [this] { refresh(); });
    // Comes last because it uses the column, labels, notice and button made above.
    refresh();
}

CompactDataUseNoticeView* SupportSnapshotView::dataUseNotice() const
{
    // isHidden tells whether the notice itself was hidden, not whether it is on screen, so the
    // answer also holds before the page is shown.
    return notice_->isHidden() ? nullptr : notice_;
}

void SupportSnapshotView::acceptDataUse()
{
    backend_->acceptDataUseDisclosure();
    localMessage_.reset();
    refresh();
}

void SupportSnapshotView::sendDiagnostics()
{
    // Asked at the moment of sending, because the button's state dates from the last refresh. A
    // refusal puts its reason in the status line and starts no task.
    if (!backend_->requireDataUseDisclosure()) {
        localMessage_ = std::string(AppCopy::current().dataUseNeedsAcceptance);
        refresh();
        return;
    }
    localMessage_.reset();
    refresh();
    // The task holds the backend, so the report still goes when the page closes.
    TaskHandle::start([backend = backend_](CancellationToken) -> Task<void> {
        // Awaited before the upload's arguments are read; the other way round, the report would
        // carry the snapshot from before the refresh.
        auto refreshing = backend->refreshRuntimeSnapshot();
        co_await refreshing;
        auto uploading = backend->uploadDiagnosticsReport(connectionStateReportText(backend->connectionState()),
                                                          backend->runtimeSnapshot());
        co_await uploading;
    });
}

void SupportSnapshotView::refresh()
{
    // Taken once, so the status line, privacy row, notice and button all show the same state.
    const SupportCenterInputs in = backend_->inputs();
    const AppCopy& copy = AppCopy::current();
    title_->setText(platform::qs(copy.diagnostics));
    statusLine_->setText(platform::qs(diagnosticsStatusText(localMessage_, in)));

    // The facts are read-only: another claim or language makes the row anew in its place.
    std::optional<CustomerClaimEvidenceItem> evidence;
    // A blocked posture is passed on as well; the row made from it has no facts and hides itself.
    if (in.clientExperience && in.clientExperience->claimEvidence)
        evidence = in.clientExperience->claimEvidence->noLogPosture;
    const std::string language(rawValue(appLanguage::current()));
    if (!privacyRow_ || evidence != shownEvidence_ || language != shownLanguage_) {
        auto* row = new SupportPrivacyEvidenceRow({evidence, copy}, this);
        if (privacyRow_) {
            // replaceWidget hands back the old layout item, which the caller must delete. The old
            // row is still a child of the page, so it is hidden at once and destroyed later.
            delete column_->replaceWidget(privacyRow_, row);
            privacyRow_->hide();
            privacyRow_->deleteLater();
        } else {
            // Index 1 is just below the header; the notice and the button are already in the
            // column at the first refresh and move down.
            column_->insertWidget(1, row);
        }
        privacyRow_ = row;
        shownEvidence_ = evidence;
        shownLanguage_ = language;
    }

    // The content carries the action beside the four texts, so the present action is handed back
    // with the new texts.
    notice_->setContent({std::string(copy.dataUseTitle), std::string(copy.dataUsePurposeTitle),
                         std::string(copy.dataUseHeroBody), std::string(copy.dataUseAccept), notice_->action()});
    notice_->setVisible(!in.hasAcceptedDataUseDisclosure);

    sendButton_->setText(platform::qs(copy.sendDiagnostics));
    sendButton_->setEnabled(isSendDiagnosticsAvailable(in));
}

} // namespace korvel
