#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

class PremiumButton;
struct SupportPurchaseCarePresentation;

// The purchase-care panel: a card symbol beside the guidance's title and body, then its management, refund and
// terms links, which wrap onto further rows when the panel is narrow. A link opens its page through the desktop
// (https only); the application tracks nothing.
class SupportPurchaseCareView : public QWidget {
    Q_OBJECT
public:
    SupportPurchaseCareView(const SupportPurchaseCarePresentation& presentation,
                            std::optional<std::string> message = {}, QWidget* parent = nullptr);

    // The three links in order.
    const std::vector<PremiumButton*>& actionButtons() const { return buttons_; }

private:
    std::vector<PremiumButton*> buttons_;
};

} // namespace korvel
