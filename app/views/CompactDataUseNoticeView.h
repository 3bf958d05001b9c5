#pragma once

#include <QWidget>

#include <functional>
#include <string>

namespace korvel {

class PremiumButton;

// The short data-use notice, in the interface language, and what its button does.
struct DataUseNoticeContent {
    std::string title;
    std::string privacyPoint;
    std::string body;
    std::string actionTitle;
    std::function<void()> action;
};

// The notice as a mint card: a shield beside the title, the privacy point and the body; the action button below
// only when asked for.
class CompactDataUseNoticeView : public QWidget {
    Q_OBJECT
public:
    CompactDataUseNoticeView(DataUseNoticeContent notice, bool showsAction, QWidget* parent = nullptr);

    PremiumButton* actionButton() const { return action_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DataUseNoticeContent notice_;
    PremiumButton* action_ = nullptr;
};

} // namespace korvel
