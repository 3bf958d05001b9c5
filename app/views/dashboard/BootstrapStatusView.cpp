#include "app/views/dashboard/BootstrapStatusView.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/WidgetKit.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/QtText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

BootstrapStatusPresentation BootstrapStatusView::presentation(const BootstrapStatusInputs& inputs)
{
    if (inputs.isLoading && !inputs.accountId)
        return BootstrapStatusPresentation::preparing;
    if (inputs.isAccountSetupDeferred)
        return BootstrapStatusPresentation::deferred;
    if (inputs.bootstrapErrorMessage)
        return BootstrapStatusPresentation::failed;
    return BootstrapStatusPresentation::nothing;
}

BootstrapStatusView::BootstrapStatusView(BootstrapStatusInputs inputs, std::function<void()> retryAction,
                                         QWidget* parent)
    : QWidget(parent), shown_(presentation(inputs))
{
    const AppCopy& copy = AppCopy::current();
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    switch (shown_) {
    case BootstrapStatusPresentation::nothing:
        hide();
        return;
    case BootstrapStatusPresentation::preparing: {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addStretch(1);
        auto* spinner = new platform::ProgressIndicator(16);
        spinner->setColor(PremiumPalette::inkMuted.qColor());
        row->addWidget(spinner);
        row->addWidget(connectionWrappingLabel(std::string(copy.connectionPreparingService),
                                               premiumFont(platform::TextStyle::footnote), PremiumPalette::inkMuted));
        row->addStretch(1);
        stack->addLayout(row);
        platform::setAccessibleName(this, qs(copy.connectionPreparingService));
        return;
    }
    case BootstrapStatusPresentation::deferred:
        stack->addWidget(connectionWrappingLabel(std::string(copy.connectionPreparingHint),
                                                 premiumFont(platform::TextStyle::footnote), PremiumPalette::inkMuted));
        break;
    case BootstrapStatusPresentation::failed:
        stack->addWidget(new ConnectionSymbolLabel(
            "exclamationmark.triangle.fill", *inputs.bootstrapErrorMessage,
            premiumFont(platform::TextStyle::subheadline, platform::FontWeight::semibold), PremiumPalette::danger));
        break;
    }
    retry_ = new PremiumButton(PremiumButtonKind::secondary, qs(copy.setupRetryAction));
    retry_->setSymbol("arrow.clockwise");
    retry_->setEnabled(!inputs.isLoading);
    connect(retry_, &QAbstractButton::clicked, this, [retryAction = std::move(retryAction)] {
        if (retryAction)
            retryAction();
    });
    stack->addWidget(retry_);
}

} // namespace korvel
