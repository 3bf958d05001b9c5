#pragma once

#include "app/views/dashboard/BootstrapStatusView.h"
#include "app/views/sheets/CompactDataUseNoticeView.h"
#include "platform/ui/Color.h"
#include "shared/models/VPNRegion.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace korvel {

class ConnectionLocationButton;
class ConnectionPrimaryActionView;
class ConnectionWorldMap;

// Everything the hero shows, derived by the dashboard; the bootstrap fields stand for the store's start-up state.
struct ConnectionHeroInputs {
    std::string statusText;
    platform::Color statusColor;
    std::string statusIconName;
    std::string routeLabel;
    std::string buttonTitle;
    std::string buttonIconName;
    bool primaryActionEnabled = true;
    bool usesCompactPrimaryAction = false;
    bool isProtected = false;
    bool isTransitioning = false;
    std::string location;
    std::string countryCode;
    VPNRegionCode regionCode = VPNRegionCode::tokyo;
    std::string hint;
    bool statusHintVisible = false;
    std::optional<DataUseNoticeContent> dataUseNotice;
    BootstrapStatusInputs bootstrap;
};

struct ConnectionHeroActions {
    std::function<void()> retryAction;
    std::function<void()> locationAction;
    std::function<void()> action;
};

// What the status details show below the start-up status.
enum class HeroStatusDetail { notice, hint, nothing };

// The status line: symbol and words, the old words faded out before the new ones fade in, sized for the largest of
// itself and the two reserving texts so that switching between the common states does not move what lies below.
class ConnectionStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionStatusLine(QWidget* parent = nullptr);

    void setStatus(const std::string& text, const platform::Color& color, const std::string& iconName);
    const std::string& text() const { return text_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintLabel(QPainter& painter, const std::string& text, const std::string& icon, const QColor& color) const;
    QSizeF labelSize(const std::string& text, double width) const;
    // The symbol's side: nine tenths of the status font's line.
    int symbolSide() const;

    std::string text_;
    std::string icon_;
    platform::Color color_;
    std::string previousText_;
    std::string previousIcon_;
    platform::Color previousColor_;
    double fade_ = 1;   // 0 shows the previous words, 1 the current
    int language_ = -1; // the interface language the current words are in
    QVariantAnimation* animation_ = nullptr;
};

// The centre column of the dashboard: the primary action, the status line, the status details and the location
// map (the location button above the world map), at most 420 points wide.
class ConnectionHeroView : public QWidget {
    Q_OBJECT
public:
    ConnectionHeroView(ConnectionHeroInputs inputs, ConnectionHeroActions actions, QWidget* parent = nullptr);

    void setInputs(ConnectionHeroInputs inputs);
    const ConnectionHeroInputs& inputs() const { return inputs_; }

    static HeroStatusDetail statusDetail(const ConnectionHeroInputs& inputs);
    // The primary action's accessibility hint: the hint while it is offered, else nothing.
    static std::string primaryActionHint(const ConnectionHeroInputs& inputs);

    ConnectionPrimaryActionView* primaryAction() const { return primary_; }
    ConnectionStatusLine* statusLine() const { return status_; }
    BootstrapStatusView* bootstrapStatus() const { return bootstrap_; }
    QLabel* hintLabel() const { return hint_; }
    CompactDataUseNoticeView* notice() const { return notice_; }
    ConnectionLocationButton* locationButton() const { return locationButton_; }
    ConnectionWorldMap* worldMap() const { return map_; }

    QSize sizeHint() const override;

private:
    void rebuildDetails();

    // What the details were last made from. A refresh that changes none of it keeps them: making them anew costs
    // a layout and a repaint of everything below.
    struct DetailsSource {
        BootstrapStatusInputs bootstrap;
        HeroStatusDetail detail = HeroStatusDetail::nothing;
        std::string hint;
        std::string language;
        bool operator==(const DetailsSource&) const = default;
    };
    std::optional<DetailsSource> shownDetails_;

    ConnectionHeroInputs inputs_;
    ConnectionHeroActions actions_;
    ConnectionPrimaryActionView* primary_;
    ConnectionStatusLine* status_;
    QWidget* details_;
    QVBoxLayout* detailsStack_;
    BootstrapStatusView* bootstrap_ = nullptr;
    QLabel* hint_ = nullptr;
    CompactDataUseNoticeView* notice_ = nullptr;
    ConnectionLocationButton* locationButton_;
    ConnectionWorldMap* map_;
};

} // namespace korvel
