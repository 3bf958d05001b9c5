#pragma once

#include "app/views/ExitAddressPanelPresentation.h"
#include "platform/concurrency/TaskHandle.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace korvel {

class KorvelVPNStore;
class VPNController;
class PremiumText;

// A card that shows one exit address's presentation and runs its actions. It refreshes its status while it is
// shown and the screen that holds it is the one on display; the subclasses say how.
class ExitAddressPanel : public QWidget {
    Q_OBJECT
public:
    ExitAddressPanel(KorvelVPNStore& store, bool isVisible, bool isDedicated, QWidget* parent);
    ~ExitAddressPanel() override;

    virtual ExitAddressPanelPresentation presentation() const = 0;
    void refreshNow();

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
    void rebuild();

    bool isVisible_;
    bool isDedicated_;
    TaskHandle refreshing_;
    QVBoxLayout* layout_;
};

// The account's dedicated exit address: its state, claim in the selected region, use, renewal of the access
// key, turning it off, moving access to this Mac, and the shared exit while it is prepared.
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
