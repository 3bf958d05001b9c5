#pragma once

#include "app/views/locations/ExitAddressPanelPresentation.h"
#include "platform/concurrency/TaskHandle.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace korvel {

class KorvelVPNStore;
class VPNController;
class PremiumButton;
class PremiumText;

// A card that shows one exit address's presentation and runs its actions. It refreshes its status while it is
// shown and the screen that holds it is the one on display; the subclasses say how.
class ExitAddressPanel : public QWidget {
    Q_OBJECT
public:
    ExitAddressPanel(KorvelVPNStore& store, bool isVisible, bool isDedicated, QWidget* parent);
    ~ExitAddressPanel() override;

    virtual ExitAddressPanelPresentation presentation() const = 0;
    // Sets the shown texts, states and actions from the store now (changes are otherwise applied once per loop
    // turn).
    void refreshNow();
    // Whether the screen that holds the panel is the one on display; the status refresh runs only while it is.
    void setVisibleOnScreen(bool isVisible);

protected:
    // One refresh of the status; the panel repeats it while shown.
    virtual Task<void> refreshStatus() = 0;
    // Seconds to the next refresh after `attempt` refreshes.
    virtual std::int64_t refreshInterval(std::int64_t attempt) const = 0;
    virtual void run(ExitAddressAction action) = 0;

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    QPointer<KorvelVPNStore> store_;
    TaskScope tasks_;

private:
    void startRefreshing();
    void stopRefreshing();
    void refresh();
    void setActions(const ExitAddressPanelPresentation& panel, AppLanguage language);

    bool isVisible_;
    bool isDedicated_;
    TaskHandle refreshing_;
    QLabel* title_;
    PremiumText* state_;
    QLabel* address_;
    QLabel* notice_;
    PremiumText* disclosure_;
    QWidget* actionsRow_;
    std::vector<ExitAddressAction> shownActions_;
    std::vector<PremiumButton*> buttons_;
};

// The account's dedicated exit address: its state, claim in the selected region, use, renewal of the access
// key, turning it off, moving access to this computer, and the shared exit while it is prepared.
class DedicatedIPPanel : public ExitAddressPanel {
    Q_OBJECT
public:
    DedicatedIPPanel(KorvelVPNStore& store, bool isVisible, std::function<void()> onSharedConnectionRequested,
                     QWidget* parent = nullptr);
    ExitAddressPanelPresentation presentation() const override;

protected:
    Task<void> refreshStatus() override;
    std::int64_t refreshInterval(std::int64_t attempt) const override;
    void run(ExitAddressAction action) override;

private:
    std::function<void()> onSharedConnectionRequested_;
};

// The account's private exit address and the choice to use it.
class PrivateIPPanel : public ExitAddressPanel {
    Q_OBJECT
public:
    PrivateIPPanel(KorvelVPNStore& store, bool isVisible, QWidget* parent = nullptr);
    ExitAddressPanelPresentation presentation() const override;

protected:
    Task<void> refreshStatus() override;
    std::int64_t refreshInterval(std::int64_t attempt) const override;
    void run(ExitAddressAction action) override;
};

} // namespace korvel
