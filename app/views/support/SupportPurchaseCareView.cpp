/*
 * Builds the whole panel in the constructor from a presentation that it only reads and does not
 * keep. The texts become labels, and the three actions become buttons that each open their own
 * destination. Nothing updates the panel later, so a changed presentation or message needs a new
 * view.
 */
#include "app/views/support/SupportPurchaseCareView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/support/SupportActionFlowLayout.h"
#include "app/views/support/SupportCenterComponents.h"
#include "app/views/support/care/SupportPurchaseCarePresentation.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

using platform::FontWeight;
using platform::TextStyle;

SupportPurchaseCareView::SupportPurchaseCareView(const SupportPurchaseCarePresentation& presentation,
                                                 std::optional<std::string> message, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("support-purchase-care"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(12);
    header->addWidget(supportSymbolLabel("creditcard.and.123", 22, PremiumPalette::brand, QSize(32, 32), this), 0,
                      Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(5);
    texts->addWidget(premiumLabel(presentation.copy.title, premiumFont(TextStyle::headline, FontWeight::semibold),
                                  PremiumPalette::ink, this));
    texts->addWidget(
        premiumLabel(presentation.copy.body, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, this));
    // The stretch gives the texts all the width the fixed symbol leaves.
    header->addLayout(texts, 1);
    stack->addLayout(header);

    auto* actions = new SupportActionFlowLayout(8);
    // This order is the order on screen and in actionButtons(). The pointers lead into the
    // caller's presentation and are used only within the loop.
    for (const SupportPurchaseCareAction* action :
         {&presentation.managementAction, &presentation.refundAction, &presentation.termsAction}) {
        auto* button = new PremiumButton(PremiumButtonKind::secondary, platform::qs(action->label), this);
        button->setSymbol(action->systemImage);
        // Named after the action's kind rather than its label, so the name does not change with
        // the language.
        button->setObjectName(QStringLiteral("support-care-") + platform::qs(rawValue(action->kind)));
        // A page that could not be formed gives no link.
        button->setEnabled(action->destination.has_value());
        // The handler copies the URL, since the presentation may be gone by the time of a click.
        // Without a destination the button is disabled and has no handler either.
        if (action->destination)
            connect(button, &QAbstractButton::clicked, this,
                    [url = *action->destination] { platform::Workspace::open(url); });
        actions->addWidget(button);
        buttons_.push_back(button);
    }
    stack->addLayout(actions);

    // An empty message is treated like an absent one, so no blank label takes up a further spacing
    // of 12.
    if (message && !message->empty())
        stack->addWidget(premiumLabel(*message, premiumFont(TextStyle::caption), PremiumPalette::inkMuted, this));
}

} // namespace korvel
