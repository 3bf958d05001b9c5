#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace korvel {

class PremiumButton;

// What the start-up status shows, decided in this order.
enum class BootstrapStatusPresentation { preparing, deferred, failed, nothing };

struct BootstrapStatusInputs {
    bool isLoading = false;
    std::optional<std::string> accountId;
    bool isAccountSetupDeferred = false;
    std::optional<std::string> bootstrapErrorMessage;
    bool operator==(const BootstrapStatusInputs&) const = default;
};

// How the start-up account setup is going: a preparing row while loading without an account, the deferred
// block, the failed block with the store's text, or nothing. Both blocks offer the retry, disabled while loading.
class BootstrapStatusView : public QWidget {
    Q_OBJECT
public:
    BootstrapStatusView(BootstrapStatusInputs inputs, std::function<void()> retryAction, QWidget* parent = nullptr);

    static BootstrapStatusPresentation presentation(const BootstrapStatusInputs& inputs);
    // Whether the view shows anything.
    static bool isShowing(const BootstrapStatusInputs& inputs)
    {
        return presentation(inputs) != BootstrapStatusPresentation::nothing;
    }

    BootstrapStatusPresentation shown() const { return shown_; }
    PremiumButton* retryButton() const { return retry_; }

private:
    BootstrapStatusPresentation shown_;
    PremiumButton* retry_ = nullptr;
};

} // namespace korvel
