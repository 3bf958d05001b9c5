#pragma once

#include "app/views/support/SupportTicketModel.h"
#include "app/views/support/SupportTicketPresentation.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <memory>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace korvel {

class ConnectionSymbolLabel;
class KorvelVPNStore;
class PremiumButton;

namespace platform {
class ProgressIndicator;
}

// One ticket of the strip: its subject over its status in a rounded card, mint while selected.
class SupportTicketCardButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SupportTicketCardButton(QWidget* parent = nullptr);
    void setCard(const supportticket::TicketCard& card);
    const supportticket::TicketCard& card() const { return card_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    supportticket::TicketCard card_;
};

// The support ticket screen: a new ticket's form, the account's tickets with the selected ticket's thread and
// the reply field, or the account setup notice. Draws what supportticket::present decides; the actions are the
// model's. It has no frame, padding or scrolling of its own.
class SupportTicketView : public QWidget {
    Q_OBJECT
public:
    explicit SupportTicketView(std::shared_ptr<SupportTicketBackend> backend, QWidget* parent = nullptr);
    // Over the application's store and the shared network path observer; both outlive the view.
    explicit SupportTicketView(KorvelVPNStore& store, QWidget* parent = nullptr);

    SupportTicketModel& model() const { return *model_; }
    // Redraws from the model now (it also redraws on every change).
    void refresh();

    // The widgets, for tests.
    QWidget* accountSetupNotice() const { return notice_; }
    PremiumButton* retryAccountSetupButton() const { return retrySetup_; }
    QWidget* composeSection() const { return compose_; }
    QLineEdit* subjectField() const { return subject_; }
    QTextEdit* messageField() const { return message_; }
    QLabel* subjectNote() const { return subjectNote_; }
    QLabel* messageNote() const { return messageNote_; }
    PremiumButton* sendButton() const { return send_; }
    ConnectionSymbolLabel* offlineNotice() const { return offline_; }
    ConnectionSymbolLabel* resultLabel() const { return result_; }
    QWidget* ticketsSection() const { return tickets_; }
    QToolButton* refreshButton() const { return refresh_; }
    QWidget* loadingRow() const { return loadingRow_; }
    QLabel* emptyText() const { return empty_; }
    QScrollArea* ticketStrip() const { return strip_; }
    const std::vector<SupportTicketCardButton*>& ticketCards() const { return cards_; }
    QWidget* detailPanel() const { return detail_; }
    QLabel* detailSubject() const { return detailSubject_; }
    QLabel* detailStatus() const { return detailStatus_; }
    const std::vector<QWidget*>& messageBubbles() const { return bubbles_; }
    QTextEdit* replyField() const { return reply_; }
    PremiumButton* replyButton() const { return replyButton_; }
    ConnectionSymbolLabel* threadFeedback() const { return threadFeedback_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* buildNotice();
    QWidget* buildCompose();
    QWidget* buildTickets();
    QWidget* buildDetail(QWidget* parent);
    void renderCompose(const supportticket::ComposeSection& section);
    void renderTickets(const supportticket::TicketsSection& section);
    void renderDetail(const supportticket::TicketDetail& detail);
    void followScrollArea();
    void scheduleThreadFit();
    void fitThreadToView();

    std::shared_ptr<SupportTicketModel> model_;
    QWidget* notice_ = nullptr;
    ConnectionSymbolLabel* noticeLine_ = nullptr;
    PremiumButton* retrySetup_ = nullptr;
    QWidget* compose_ = nullptr;
    QFrame* divider_ = nullptr;
    ConnectionSymbolLabel* heading_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QLabel* subjectNote_ = nullptr;
    QTextEdit* message_ = nullptr;
    bool composerHoldsFocus_ = false;
    QLabel* messageNote_ = nullptr;
    PremiumButton* send_ = nullptr;
    ConnectionSymbolLabel* offline_ = nullptr;
    ConnectionSymbolLabel* result_ = nullptr;
    QWidget* tickets_ = nullptr;
    QLabel* ticketsTitle_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QWidget* loadingRow_ = nullptr;
    QLabel* loadingText_ = nullptr;
    QLabel* empty_ = nullptr;
    QScrollArea* strip_ = nullptr;
    QWidget* stripContent_ = nullptr;
    std::vector<SupportTicketCardButton*> cards_;
    QWidget* detail_ = nullptr;
    QLabel* detailSubject_ = nullptr;
    QLabel* detailStatus_ = nullptr;
    QLabel* earlierMessages_ = nullptr;
    // The bubbles' own widget: hidden while they are made, so a long thread is laid out once, not per bubble.
    QWidget* threadHost_ = nullptr;
    QVBoxLayout* thread_ = nullptr;
    std::vector<QWidget*> bubbles_;
    std::vector<supportticket::MessageBubble> shownBubbles_;
    QTextEdit* reply_ = nullptr;
    PremiumButton* replyButton_ = nullptr;
    ConnectionSymbolLabel* threadFeedback_ = nullptr;
    // The scroll area the page is shown in, if any, and what ties the thread to its view.
    QPointer<QScrollArea> scroller_;
    std::vector<QMetaObject::Connection> scrollerConnections_;
    bool threadFitQueued_ = false;
};

} // namespace korvel
