#pragma once

#include "shared/models/VPNRegion.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QPainter;
class QVariantAnimation;

namespace korvel {

namespace locations {
struct LocationCardPresentation;
}

// A country flag tile, `width` wide and 3/4 as high, centred in `frame`: the bundle's "Flag-<CODE>" image for the
// supported codes, else a globe. Rounded and outlined.
void paintCountryFlag(QPainter& painter, const QRectF& frame, const std::string& countryCode, double width);

// A flag as a widget of a fixed frame.
class LocationFlagView : public QWidget {
public:
    LocationFlagView(std::string countryCode, double flagWidth, int frame, QWidget* parent = nullptr);
    void setCountryCode(std::string countryCode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string countryCode_;
    double flagWidth_;
};

// One region as a full-width selectable row: flag, city and country, route summary and a trailing mark. Pressing
// it runs the clicked signal; the card changes no state. A disabled parent disables it.
class LocationCard : public QAbstractButton {
    Q_OBJECT
public:
    LocationCard(VPNRegion region, bool isSelected, std::string accessibilityPrefix, QWidget* parent = nullptr);

    const VPNRegion& region() const { return region_; }
    bool isSelected() const { return isSelected_; }
    locations::LocationCardPresentation presentation() const;
    // New values for the same card (a refresh reuses it); the selected background is set at once.
    void setRegion(VPNRegion region, bool isSelected);

    // How long a change of selection takes to show (ease-out); at once with reduced motion.
    static constexpr int selectionAnimationMs = 220;
    // Eases the selected background in from how the card looked before (`wasSelected`) to how it is now.
    void animateSelectionFrom(bool wasSelected);
    // How much of the selected background shows: 0 none, 1 all of it.
    double selectionAmount() const { return selectionAmount_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // A click asks for the region; the checked state follows the selection, not the click.
    void nextCheckState() override {}

private:
    struct Geometry;
    Geometry geometry(int width) const;

    VPNRegion region_;
    bool isSelected_;
    std::string accessibilityPrefix_;
    double selectionAmount_;
    QVariantAnimation* selectionAnimation_ = nullptr;
};

// The star beside a card: 44 by 44, stays usable when the card is disabled.
class FavoriteToggle : public QAbstractButton {
    Q_OBJECT
public:
    FavoriteToggle(const VPNRegion& region, bool isFavorite, const std::string& accessibilityPrefix,
                   QWidget* parent = nullptr);
    bool isFavorite() const { return isFavorite_; }
    void setRegion(const VPNRegion& region, bool isFavorite);
    QSize sizeHint() const override { return {44, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string accessibilityPrefix_;
    bool isFavorite_;
    std::string symbol_;
    QColor color_;
};

// A list row: the card, its star and, unless it is the last row, a divider inset 70 points.
class LocationRegionRow : public QWidget {
    Q_OBJECT
public:
    LocationRegionRow(const VPNRegion& region, bool isSelected, bool isCardEnabled, bool isFavorite,
                      const std::string& accessibilityPrefix, bool isLast, QWidget* parent = nullptr);
    LocationCard* card() const { return card_; }
    FavoriteToggle* favoriteToggle() const { return toggle_; }
    // New values for the same row (a refresh reuses it).
    void setState(const VPNRegion& region, bool isSelected, bool isCardEnabled, bool isFavorite, bool isLast);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LocationCard* card_;
    FavoriteToggle* toggle_;
    bool isLast_;
};

// A recently connected region as a capsule: flag, city and, for the current region, a check mark. Drawn at half
// opacity while disabled.
class RecentRegionChip : public QAbstractButton {
    Q_OBJECT
public:
    RecentRegionChip(const VPNRegion& region, bool isSelected, QWidget* parent = nullptr);
    const VPNRegion& region() const { return region_; }
    bool isSelected() const { return isSelected_; }
    void setRegion(const VPNRegion& region, bool isSelected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

private:
    VPNRegion region_;
    bool isSelected_;
};

// The chips in one row when they fit, else stacked.
class RecentRegionChips : public QWidget {
public:
    explicit RecentRegionChips(QWidget* parent = nullptr);
    void addChip(RecentRegionChip* chip);
    const std::vector<RecentRegionChip*>& chips() const { return chips_; }
    // The chips in this order (the row takes them); a chip it held that is not among them goes.
    void setChips(std::vector<RecentRegionChip*> chips);
    bool fitsInOneRow(int width) const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    std::vector<RecentRegionChip*> chips_;
};

} // namespace korvel
