#pragma once

#include "app/copy/AppCopy.h"
#include "app/vpn/ForeignBlocking.h"

#include <QWidget>

#include <optional>
#include <string>

namespace korvel {

class ConnectionSymbolLabel;
class PremiumButton;

// The face of the dashboard's notice cards: the secondary control's fill and border, 16 px round.
void paintNoticeCard(QWidget& card, bool pressed, bool enabled);

// The dashboard's notice while another user's profile holds the machine's kill switch table: what blocks, the
// stop the host may allow, and the last stop's refusal. The button takes no press while a stop runs.
class ForeignBlockingNoticeView : public QWidget {
    Q_OBJECT
public:
    explicit ForeignBlockingNoticeView(QWidget* parent = nullptr);

    // The notice shows while any profile blocks.
    static bool shows(const ForeignBlocking& blocking);
    // The refusal's text in the language of the copy; none without a refusal.
    static std::optional<std::string> refusalText(const AppCopy& copy, const ForeignBlocking& blocking);

    // Writes the texts of the copy's language and the stop's state in place, so a change keeps the focus.
    void setContent(const AppCopy& copy, const ForeignBlocking& blocking);

    PremiumButton* stopButton() const { return stop_; }
    // The refusal's line while it is shown, else null.
    ConnectionSymbolLabel* refusal() const;

signals:
    void stopRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ConnectionSymbolLabel* notice_;
    PremiumButton* stop_;
    ConnectionSymbolLabel* refusal_;
};

} // namespace korvel
