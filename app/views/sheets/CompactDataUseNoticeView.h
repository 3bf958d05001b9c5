#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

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

    // New texts and action in place; the button, and a focus on it, stay.
    void setContent(DataUseNoticeContent notice);
    PremiumButton* actionButton() const { return action_; }
    const std::function<void()>& action() const { return notice_.action; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DataUseNoticeContent notice_;
    QWidget* summary_;
    QLabel* title_;
    QLabel* privacyPoint_;
    QLabel* body_;
    PremiumButton* action_ = nullptr;
};

} // namespace korvel
