#include "app/views/support/SupportSnapshotView.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/CompactDataUseNoticeView.h"
#include "app/views/SupportCenterComponents.h"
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
    if (!inputs.hasAcceptedDataUseDisclosure || !inputs.deviceId || !inputs.sessionToken)
        return false;
    return !inputs.serviceStatus || inputs.serviceStatus->support.canSendDiagnostics;
}

std::string SupportSnapshotView::diagnosticsStatusText(const std::optional<std::string>& localMessage,
                                                       const SupportCenterInputs& inputs)
{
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
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    connect(backend_.get(), &SupportCenterBackend::changed, this, [this] { rebuild(); });
    rebuild();
}

void SupportSnapshotView::acceptDataUse()
{
    backend_->acceptDataUseDisclosure();
    localMessage_.reset();
    rebuild();
}

void SupportSnapshotView::sendDiagnostics()
{
    if (!backend_->requireDataUseDisclosure()) {
        localMessage_ = std::string(AppCopy::current().dataUseNeedsAcceptance);
        rebuild();
        return;
    }
    localMessage_.reset();
    rebuild();
    // The task holds the backend, so the report still goes when the page closes.
    TaskHandle::start([backend = backend_](CancellationToken) -> Task<void> {
        auto refreshing = backend->refreshRuntimeSnapshot();
        co_await refreshing;
        auto uploading = backend->uploadDiagnosticsReport(connectionStateReportText(backend->connectionState()),
                                                          backend->runtimeSnapshot());
        co_await uploading;
    });
}

void SupportSnapshotView::rebuild()
{
    const SupportCenterInputs in = backend_->inputs();
    const AppCopy& copy = AppCopy::current();
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(
        supportSymbolLabel("shield.lefthalf.filled.badge.checkmark", 24, PremiumPalette::brand, QSize(32, 34), content),
        0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(5);
    texts->addWidget(premiumLabel(std::string(copy.diagnostics), premiumFont(TextStyle::headline, FontWeight::semibold),
                                  PremiumPalette::ink, content));
    statusLine_ = premiumLabel(diagnosticsStatusText(localMessage_, in), premiumFont(TextStyle::subheadline),
                               PremiumPalette::inkMuted, content);
    statusLine_->setObjectName(QStringLiteral("support-diagnostics-status"));
    texts->addWidget(statusLine_);
    header->addLayout(texts, 1);
    column->addLayout(header);

    std::optional<CustomerClaimEvidenceItem> evidence;
    if (in.clientExperience && in.clientExperience->claimEvidence)
        evidence = in.clientExperience->claimEvidence->noLogPosture;
    privacyRow_ = new SupportPrivacyEvidenceRow({evidence, copy}, content);
    column->addWidget(privacyRow_);

    notice_ = nullptr;
    if (!in.hasAcceptedDataUseDisclosure) {
        QPointer<SupportSnapshotView> self(this);
        notice_ = new CompactDataUseNoticeView({std::string(copy.dataUseTitle), std::string(copy.dataUsePurposeTitle),
                                                std::string(copy.dataUseHeroBody), std::string(copy.dataUseAccept),
                                                [self] {
                                                    // Leave the button's own click handling before the page it sits in
                                                    // is rebuilt.
                                                    QTimer::singleShot(0, self, [self] {
                                                        if (self)
                                                            self->acceptDataUse();
                                                    });
                                                }},
                                               true, content);
        column->addWidget(notice_);
    }

    sendButton_ = new PremiumButton(PremiumButtonKind::primary, platform::qs(copy.sendDiagnostics), content);
    sendButton_->setObjectName(QStringLiteral("support-send-diagnostics"));
    sendButton_->setSymbol("paperplane.fill");
    sendButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    sendButton_->setEnabled(isSendDiagnosticsAvailable(in));
    connect(sendButton_, &QAbstractButton::clicked, this,
            [this] { QTimer::singleShot(0, this, [this] { sendDiagnostics(); }); });
    column->addWidget(sendButton_);

    if (content_) {
        stack_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    stack_->addWidget(content_);
}

} // namespace korvel
