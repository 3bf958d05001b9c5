#pragma once

#include "app/views/locations/LocationsPresentation.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

class LocationCatalogRecoveryPanel;
class LocationHeroPanel;
class LocationRegionList;
class LocationsBackend;
class RecentRegionChips;

namespace platform {
class Sheet;
}

// The locations screen: a searchable list of regions with recent and favourite regions, the exit-address panels
// and the catalogue's state. It serves the Locations tab and the region picker sheet of the connection dashboard.
// Its decisions live in locations:: (LocationsPresentation.h); this widget shows the sections they name. Each
// section's widgets are made once and given new values on every refresh, so what stays on the page keeps drawing
// (and keeps the focus) while the store changes; only a region that leaves a list loses its row.
class LocationsView : public QWidget {
    Q_OBJECT
public:
    // `dismiss` closes the picker (unused on the tab).
    LocationsView(std::shared_ptr<LocationsBackend> backend, bool isVisible, bool isRegionPicker,
                  std::function<void()> onConnectionRequested, std::function<void()> dismiss = {},
                  QWidget* parent = nullptr);
    ~LocationsView() override;

    // The fixed size of the region picker's sheet.
    static constexpr QSize regionPickerSize{460, 560};

    void setVisibleOnScreen(bool isVisible);

    // What the screen reads now.
    LocationsScreenInputs inputs() const;
    std::vector<LocationsSection> sections() const { return shownSections_; }
    const std::optional<std::string>& switchNotice() const { return switchNotice_; }
    bool switchInProgress() const { return switchInProgress_; }

    // The actions of a region card or chip and of a star.
    void chooseRegion(const VPNRegion& region);
    void toggleFavorite(const VPNRegion& region);

    // Refreshes at once (tests and screenshots; the view itself refreshes on the next loop turn after a change).
    void refreshNow();

    QLineEdit* searchField() const { return search_; }
    QAbstractButton* searchClearButton() const { return searchClear_; }
    QAbstractButton* closeButton() const { return close_; }

signals:
    void switchInProgressChanged(bool inProgress);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleRefresh();
    void rebuild();
    // The section's widgets with their values of the moment, in page order.
    std::vector<QWidget*> sectionWidgets(LocationsSection section, const LocationsScreenInputs& in);
    void updateSwitchNotice(const LocationsScreenInputs& in);
    void updateRecentRegions(const LocationsScreenInputs& in);
    QWidget* recoveryPanel(const LocationsScreenInputs& in);
    QLabel* heading(bool large);
    LocationRegionList* regionList(const char* accessibilityPrefix);
    QWidget* dedicatedIPPanel();
    QWidget* privateIPPanel();
    void reloadCatalogue();
    void updateColumnHeight();

    std::shared_ptr<LocationsBackend> backend_;
    bool isVisible_;
    bool isRegionPicker_;
    std::function<void()> onConnectionRequested_;
    std::function<void()> dismiss_;

    std::optional<std::string> switchNotice_;
    bool switchInProgress_ = false;
    std::string searchText_;
    std::string announcedSearch_;

    QLabel* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QAbstractButton* searchClear_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* sectionsLayout_ = nullptr;
    QPointer<QWidget> dedicatedPanel_;
    QPointer<QWidget> privatePanel_;
    // The sections' widgets, made on first use and kept.
    LocationHeroPanel* hero_ = nullptr;
    QWidget* switchNoticeRow_ = nullptr;
    QWidget* switchProgress_ = nullptr;
    QLabel* switchSymbol_ = nullptr;
    QLabel* switchText_ = nullptr;
    QPointer<LocationCatalogRecoveryPanel> recovery_;
    std::string recoveryKey_;
    QWidget* recentBlock_ = nullptr;
    QLabel* recentHeading_ = nullptr;
    RecentRegionChips* recentChips_ = nullptr;
    QLabel* favoritesHeading_ = nullptr;
    LocationRegionList* favorites_ = nullptr;
    QLabel* allHeading_ = nullptr;
    LocationRegionList* all_ = nullptr;
    QWidget* noMatch_ = nullptr;
    QLabel* noMatchTitle_ = nullptr;
    QWidget* divider_ = nullptr;
    QLabel* fixedExitHeading_ = nullptr;
    std::vector<LocationsSection> shownSections_;
    // The region the cards showed as selected, so a change of it eases in.
    std::optional<VPNRegionCode> shownSelection_;
    bool refreshScheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace korvel
