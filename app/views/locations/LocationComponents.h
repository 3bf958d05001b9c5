#pragma once

#include "platform/ui/Color.h"
#include "shared/models/VPNRegion.h"

#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

class QLabel;

namespace korvel {

class LocationFlagView;

// The white card with a hairline outline and 12-point corners that the page's panels sit on.
void paintLocationSurfaceCard(QWidget& widget);

// A plain-text label of the screen that wraps, in a font and colour.
QLabel* locationTextLabel(std::string_view text, const QFont& font, const platform::Color& color, QWidget* parent);
class PremiumButton;
class PremiumText;

// The header of the locations page: flag, title and availability sentence, and under them the country and city of
// the region the screen treats as current.
class LocationHeroPanel : public QWidget {
    Q_OBJECT
public:
    LocationHeroPanel(const std::string& title, const VPNRegion& selectedRegion, const std::string& availabilitySummary,
                      bool showsSelectedRegion, QWidget* parent = nullptr);
    QString titleText() const;
    QString summaryText() const;
    QString countryText() const;
    QString cityText() const;
    // New values for the same panel (a refresh reuses it).
    void setContent(const std::string& title, const VPNRegion& selectedRegion, const std::string& availabilitySummary);

private:
    LocationFlagView* flag_;
    QLabel* title_;
    PremiumText* summary_;
    QLabel* country_ = nullptr;
    QLabel* city_ = nullptr;
};

// A decorative picture card of the private routes, 184 points high, the full width offered, cropped to fill.
class LocationPrivateRoutesEditorialPanel : public QWidget {
    Q_OBJECT
public:
    explicit LocationPrivateRoutesEditorialPanel(bool isPortraitViewport, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {400, 184}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shown instead of the region lists when the catalogue offers no usable region: why, and one button that fetches
// the catalogue again (or reruns the start-up), then the picture card.
class LocationCatalogRecoveryPanel : public QWidget {
    Q_OBJECT
public:
    LocationCatalogRecoveryPanel(RegionCatalogState state, bool isLoading, bool isRegionCatalogRefreshing,
                                 bool isPortraitViewport, std::function<void()> reload, QWidget* parent = nullptr);
    PremiumButton* reloadButton() const { return button_; }
    QString titleText() const;
    QString bodyText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    PremiumText* body_;
    PremiumButton* button_;
};

} // namespace korvel
