/*
 * Turns one presentation into a column of labels and status rows. The static helpers work out the
 * refund and privacy values and whether the privacy row belongs, so the same answers can be had
 * without making a widget. Nothing is refreshed after construction: a changed status needs a new
 * view.
 */
#include "app/views/support/SupportServiceStatusView.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/support/SupportCenterComponents.h"

#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

using platform::FontWeight;
using platform::TextStyle;

std::string SupportServiceStatusView::refundText(const SupportCenterPresentation& presentation)
{
    const AppCopy& copy = presentation.copy;
    // Without a service status there is no refund to read, so the row says the status is
    // unavailable; the no-request text is passed on only once a status is present.
    if (!presentation.serviceStatus)
        return std::string(copy.serviceStatusUnavailable);
    return SupportCenterPresentation::refundText(copy, presentation.serviceStatus->refund.status, copy.refundNoRequest);
}

bool SupportServiceStatusView::showsPrivacyRow(const SupportCenterPresentation& presentation)
{
    // Each test guards the next dereference. A link missing at any step leaves the row out, just
    // as a blocked release does.
    return presentation.clientExperience && presentation.clientExperience->claimEvidence &&
           !presentation.clientExperience->claimEvidence->noLogPosture.releaseBlocked;
}

std::string SupportServiceStatusView::privacyText(const AppCopy& copy)
{
    return std::string(copy.noBrowsingLogs) + " \u00B7 " + std::string(copy.noDNSLogs);
}

SupportServiceStatusView::SupportServiceStatusView(SupportCenterPresentation presentation, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("support-service-status"));
    // Refers into the constructor's own by-value parameter, so it holds for the whole body but
    // must not be kept beyond it.
    const AppCopy& copy = presentation.copy;
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addWidget(premiumLabel(std::string(copy.supportServiceHistoryTitle),
                                  premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, this));
    stack->addWidget(premiumLabel(std::string(copy.supportServiceHistoryHint), premiumFont(TextStyle::subheadline),
                                  PremiumPalette::inkMuted, this));
    stack->addWidget(new SupportStatusRow(std::string(copy.refundStatusTitle), refundText(presentation),
                                          "doc.text.magnifyingglass", PremiumPalette::danger, this));
    stack->addWidget(new SupportStatusRow(std::string(copy.serviceCreditTitle), presentation.serviceCreditSummary(),
                                          "pause.circle.fill", PremiumPalette::brand, this));
    // The row is left out rather than hidden, so the column then ends with the service credit.
    if (showsPrivacyRow(presentation))
        stack->addWidget(new SupportStatusRow(std::string(copy.privacy), privacyText(copy), "eye.slash.fill",
                                              PremiumPalette::brand, this));
}

} // namespace korvel
