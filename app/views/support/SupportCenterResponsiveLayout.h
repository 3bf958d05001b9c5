#pragma once

#include "app/views/common/CustomerSectionNavigation.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QVBoxLayout;

namespace korvel {

class CustomerSectionRow;

// The support centre's navigation card: four rows (tickets, purchases, diagnostics, service status) in one white
// card, one column at every width. A row selects its page; the host pushes it and, when the user goes back,
// clears the selection. The selection is the card's own and survives new contents.
class SupportCenterPrimaryPanels : public CustomerRowsCard {
    Q_OBJECT
public:
    // What each row opens (built when the page is pushed) and what the rows say.
    struct Contents {
        std::function<QWidget*()> tickets;
        std::function<QWidget*()> purchaseCare;
        std::function<QWidget*()> diagnostics;
        std::function<QWidget*()> serviceStatus;
        std::string ticketTitle;
        std::string ticketDetail;
        std::string purchaseTitle;
        std::string purchaseDetail;
        std::string diagnosticsTitle;
        std::string diagnosticsDetail;
        std::string serviceTitle;
        std::string serviceDetail;
    };

    explicit SupportCenterPrimaryPanels(Contents contents, QWidget* parent = nullptr);

    // New texts and page contents; the selection stays.
    void setContents(Contents contents);

    std::optional<SupportDetailDestination> selectedDetail() const { return selectedDetail_; }
    bool didOpenRequestedSurface() const { return didOpenRequestedSurface_; }
    void setSelectedDetail(std::optional<SupportDetailDestination> destination);

    // The pushed page's title and content for a destination.
    std::string title(SupportDetailDestination destination) const;
    QWidget* makeContent(SupportDetailDestination destination) const;
    static std::string_view systemImage(SupportDetailDestination destination);

    CustomerSectionRow* row(SupportDetailDestination destination) const;

signals:
    void selectedDetailChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildRows();
    std::string detail(SupportDetailDestination destination) const;

    std::optional<SupportDetailDestination> selectedDetail_;
    bool didOpenRequestedSurface_ = false;
    Contents contents_;
    QVBoxLayout* rows_ = nullptr;
};

} // namespace korvel
