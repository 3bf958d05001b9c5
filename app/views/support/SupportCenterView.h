#pragma once

#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/support/SupportCenterBackend.h"
#include "app/views/support/SupportCenterPresentation.h"
#include "platform/concurrency/TaskHandle.h"

#include <QWidget>

#include <memory>
#include <optional>

class QStackedWidget;

namespace korvel {

class CustomerDetailPage;
class CustomerSectionHeader;
class ScrollColumn;
class SupportCenterPrimaryPanels;

// The support tab: a heading over the card of four rows, each opening its page in this view's own stack (the
// tickets, the purchase-care guidance above the account continuity screen, the connection details, the service
// status). Every text follows the store and the language in force at each change. Each time the card's page comes
// on screen it asks the store to refresh the account's service status; leaving it cancels a refresh still running.
class SupportCenterView : public QWidget {
    Q_OBJECT
public:
    explicit SupportCenterView(std::shared_ptr<SupportCenterBackend> backend, QWidget* parent = nullptr);
    ~SupportCenterView() override;

    SupportCenterPresentation presentation() const;

    SupportCenterPrimaryPanels* primaryPanels() const { return panels_; }
    CustomerSectionHeader* header() const { return header_; }
    ScrollColumn* rootPage() const { return root_; }
    // The pushed page, when one is.
    CustomerDetailPage* detailPage() const { return page_; }
    // The running or last service-status refresh.
    const TaskHandle& refreshTask() const { return refresh_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void selectionChanged();
    void startRefresh();
    void cancelRefresh();

    std::shared_ptr<SupportCenterBackend> backend_;
    QStackedWidget* stack_ = nullptr;
    ScrollColumn* root_ = nullptr;
    CustomerSectionHeader* header_ = nullptr;
    SupportCenterPrimaryPanels* panels_ = nullptr;
    CustomerDetailPage* page_ = nullptr;
    std::optional<SupportDetailDestination> shownDetail_;
    TaskHandle refresh_;
};

} // namespace korvel
