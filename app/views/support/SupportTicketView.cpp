#include "app/views/support/SupportTicketView.h"

#include "app/store/SupportTextValidation.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/views/common/SupportInputStyle.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/support/StoreSupportTicketBackend.h"
#include "app/views/support/SupportMessageText.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <map>

namespace korvel {

using platform::FontWeight;
using platform::qs;
using platform::TextStyle;
namespace st = supportticket;

namespace {

constexpr int cardTextWidth = 190;
constexpr int cardPadding = 12;

// A bare input in the chrome every support input shares.
SupportInputFrame* framedInput(QWidget* input, int minimumHeight, QWidget* parent)
{
    input->setFont(premiumFont(TextStyle::body));
    input->setAttribute(Qt::WA_MacShowFocusRect, false);
    SupportInputFrame* frame = supportInputStyle(input, minimumHeight);
    frame->setParent(parent);
    return frame;
}

// The ticket strip scrolls sideways with no bar shown; a mouse wheel turns only vertically, so its turns move
// the strip, and the page once the strip is at its end.
class SidewaysScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        QScrollBar* bar = horizontalScrollBar();
        const QPoint angle = event->angleDelta();
        if (bar->maximum() <= 0 || std::abs(angle.y()) <= std::abs(angle.x())) {
            QScrollArea::wheelEvent(event);
            return;
        }
        const QPoint pixels = event->pixelDelta();
        const int step =
            !pixels.isNull() ? -pixels.y() : -angle.y() * bar->singleStep() * QApplication::wheelScrollLines() / 120;
        const int before = bar->value();
        bar->setValue(before + step);
        if (bar->value() != before)
            event->accept();
        else
            event->ignore();
    }
};

// A multi-line field that starts `minimumLines` tall, grows with its text to `maximumLines`, then scrolls. It
// holds at most the message limit in UTF-16 units, so what it shows may be sent, and a huge paste never reaches
// the layout.
class GrowingTextEdit : public QTextEdit {
public:
    static constexpr int maximumLength = int(supportMessageMaximumLength);

    GrowingTextEdit(int minimumLines, int maximumLines, QWidget* parent)
        : QTextEdit(parent), minimumLines_(minimumLines), maximumLines_(maximumLines)
    {
        setAcceptRichText(false);
        // Tab moves on to the next control, as in every other field; a tab character has no use in a ticket.
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        document()->setDocumentMargin(0);
        connect(document(), &QTextDocument::contentsChange, this,
                [this](int position, int, int added) { cutToMaximum(position, added); });
        connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTextEdit::resizeEvent(event);
        fitHeight();
    }
    void changeEvent(QEvent* event) override
    {
        QTextEdit::changeEvent(event);
        if (event->type() == QEvent::FontChange)
            fitHeight();
    }
    // A paste or drop brings only what fits, so the text past the room left is never inserted at all.
    void insertFromMimeData(const QMimeData* source) override
    {
        if (!source || !source->hasText())
            return;
        const QTextCursor cursor = textCursor();
        const int room = maximumLength - length() + (cursor.selectionEnd() - cursor.selectionStart());
        QString text = source->text();
        if (text.size() > room) {
            int kept = std::max(0, room);
            if (kept > 0 && text.at(kept - 1).isHighSurrogate())
                --kept;
            text.truncate(kept);
        }
        textCursor().insertText(text);
        ensureCursorVisible();
    }

private:
    int length() const { return document()->characterCount() - 1; }

    // Typed or set text past the maximum is cut from what was just added.
    void cutToMaximum(int position, int added)
    {
        const int excess = length() - maximumLength;
        if (excess <= 0 || added <= 0 || cutting_)
            return;
        cutting_ = true;
        QTextCursor cursor(document());
        const int end = position + added;
        int start = std::max(position, end - excess);
        cursor.setPosition(start);
        // Never half a surrogate pair.
        if (start > position && document()->characterAt(start).isLowSurrogate())
            cursor.setPosition(--start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cutting_ = false;
    }

    void fitHeight()
    {
        const int line = QFontMetrics(font()).lineSpacing();
        // Setting the width lays the whole text out again even when it is unchanged; the field keeps it at
        // the viewport's width itself, so a keystroke lays out only what it changed.
        if (document()->textWidth() != viewport()->width())
            document()->setTextWidth(viewport()->width());
        const int content = int(std::ceil(document()->size().height()));
        const int height = std::clamp(content, minimumLines_ * line, maximumLines_ * line);
        if (height != this->height())
            setFixedHeight(height);
    }

    int minimumLines_;
    int maximumLines_;
    bool cutting_ = false;
};

void syncText(QLineEdit* edit, const std::string& text)
{
    if (edit->text() != qs(text))
        edit->setText(qs(text));
}

void syncText(QTextEdit* edit, const std::string& text)
{
    if (edit->toPlainText() != qs(text))
        edit->setPlainText(qs(text));
}

void applyField(QWidget* input, const st::InputField& field)
{
    platform::setAccessibleName(input, qs(field.accessibleName));
    platform::setAccessibleDescription(input, qs(field.accessibleHint));
    input->setEnabled(field.enabled);
    if (auto* line = qobject_cast<QLineEdit*>(input))
        line->setPlaceholderText(field.placeholderVisible ? qs(field.placeholder) : QString());
    else if (auto* area = qobject_cast<QTextEdit*>(input))
        area->setPlaceholderText(field.placeholderVisible ? qs(field.placeholder) : QString());
}

void applyNote(QLabel* label, const std::optional<std::string>& note)
{
    label->setVisible(note.has_value());
    if (note)
        label->setText(qs(*note));
}

void applyFeedback(ConnectionSymbolLabel* label, const std::optional<st::FeedbackRow>& row)
{
    // The words first: a live label that appears announces what it shows then, never its words of before.
    if (row)
        label->setContent(row->symbol, row->text, row->color);
    label->setVisible(row.has_value());
}

// One line of plain text in a layout, measured and drawn as a label that does not wrap (its size is the text's
// bounding box; it grows with the room it gets and draws centred on its height), without a widget of its own.
class HeaderText : public QLayoutItem {
public:
    HeaderText(QString text, const QFont& font, platform::Color color, QSize size)
        : text_(std::move(text)), font_(font), color_(color), size_(size)
    {
    }
    static QSize measure(const QString& text, const QFont& font, const QWidget& owner)
    {
        return QFontMetrics(font, &owner)
            .boundingRect(0, 0, 2000, 2000, Qt::AlignLeft | Qt::TextExpandTabs, text)
            .size();
    }

    QSize sizeHint() const override { return size_; }
    QSize minimumSize() const override { return size_; }
    QSize maximumSize() const override { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool isEmpty() const override { return false; }
    void setGeometry(const QRect& rect) override { rect_ = rect; }
    QRect geometry() const override { return rect_; }

    void draw(QPainter& painter) const
    {
        if (text_.isEmpty())
            return;
        // A label's glyphs end at its edges.
        painter.save();
        painter.setClipRect(rect_);
        painter.setFont(font_);
        painter.setPen(color_.qColor());
        painter.drawText(rect_, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextExpandTabs | Qt::TextForceLeftToRight,
                         text_);
        painter.restore();
    }

private:
    QString text_;
    QFont font_;
    platform::Color color_;
    QSize size_;
    QRect rect_;
};

// A message of the thread: author and time over the text, on the author's colour. The header's two texts are
// drawn here, so a message is two widgets (the bubble and its text); a label each made a long thread slow.
class MessageBubbleView : public QWidget {
public:
    // What the bubbles of a thread share: the fonts, looked up once, and the sizes of header texts already
    // measured (the author labels repeat, and so do the times of messages written in the same minute).
    struct Shared {
        QFont authorFont = premiumFont(TextStyle::caption, FontWeight::bold);
        QFont timestampFont = premiumFont(TextStyle::caption2);
        QFont bodyFont = premiumFont(TextStyle::subheadline);
        std::map<std::pair<bool, QString>, QSize> sizes; // by (author, text)

        QSize size(bool author, const QString& text, const QWidget& owner)
        {
            auto [at, added] = sizes.try_emplace({author, text});
            if (added)
                at->second = HeaderText::measure(text, author ? authorFont : timestampFont, owner);
            return at->second;
        }
    };

    MessageBubbleView(const st::MessageBubble& bubble, Shared& shared, QWidget* parent)
        : QWidget(parent), fill_(bubble.fill)
    {
        platform::setAccessibility(this, "support-message-" + bubble.id, bubble.author, bubble.timestamp);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(5);
        auto* header = new QHBoxLayout;
        header->setSpacing(8);
        const QString author = qs(bubble.author);
        author_ = new HeaderText(author, shared.authorFont, st::ink, shared.size(true, author, *this));
        header->addItem(author_);
        header->addStretch(1);
        const QString timestamp = qs(bubble.timestamp);
        timestamp_ = new HeaderText(timestamp, shared.timestampFont, st::muted, shared.size(false, timestamp, *this));
        header->addItem(timestamp_);
        column->addLayout(header);
        text_ = new SupportMessageText(bubble.body, shared.bodyFont, st::ink, this);
        column->addWidget(text_);
    }

    SupportMessageText* text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), 12), fill_.qColor());
        painter.setRenderHint(QPainter::Antialiasing, false);
        author_->draw(painter);
        timestamp_->draw(painter);
    }

private:
    platform::Color fill_;
    // Owned by the header's layout.
    HeaderText* author_ = nullptr;
    HeaderText* timestamp_ = nullptr;
    SupportMessageText* text_ = nullptr;
};

SupportMessageText* bubbleText(QWidget* bubble)
{
    return static_cast<MessageBubbleView*>(bubble)->text();
}

// The scroll area whose page holds the widget, if any (also while it is being given the page).
QScrollArea* enclosingScrollArea(const QWidget* widget)
{
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up); area && area->viewport()->isAncestorOf(widget))
            return area;
    return nullptr;
}

} // namespace

SupportTicketCardButton::SupportTicketCardButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SupportTicketCardButton::setCard(const st::TicketCard& card)
{
    card_ = card;
    platform::setAccessibility(this, "support-ticket-" + card.id);
    // The card's two lines name it; the status is its value.
    platform::setAccessibleName(this, qs(card.subject));
    platform::setAccessibleDescription(this, qs(card.statusTitle));
    updateGeometry();
    update();
}

QSize SupportTicketCardButton::sizeHint() const
{
    const QFontMetrics subject(premiumFont(TextStyle::subheadline, FontWeight::semibold));
    const QFontMetrics status(premiumFont(TextStyle::caption, FontWeight::semibold));
    return {cardTextWidth + 2 * cardPadding, subject.height() + 4 + status.height() + 2 * cardPadding};
}

void SupportTicketCardButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), 10), card_.fill.qColor());
    if (hasFocus()) {
        painter.setPen(QPen(st::accent.qColor(), 1.5));
        painter.drawPath(platform::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9));
    }
    const QFont subjectFont = premiumFont(TextStyle::subheadline, FontWeight::semibold);
    const QFont statusFont = premiumFont(TextStyle::caption, FontWeight::semibold);
    const QFontMetrics subject(subjectFont);
    const QRect text(cardPadding, cardPadding, cardTextWidth, height() - 2 * cardPadding);
    // One line: what does not fit is cut off with an ellipsis.
    painter.setFont(subjectFont);
    painter.setPen(st::ink.qColor());
    painter.drawText(QRect(text.left(), text.top(), text.width(), subject.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     subject.elidedText(qs(card_.subject), Qt::ElideRight, text.width()));
    painter.setFont(statusFont);
    painter.setPen(st::muted.qColor());
    const QFontMetrics status(statusFont);
    painter.drawText(QRect(text.left(), text.top() + subject.height() + 4, text.width(), status.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     status.elidedText(qs(card_.statusTitle), Qt::ElideRight, text.width()));
}

SupportTicketView::SupportTicketView(std::shared_ptr<SupportTicketBackend> backend, QWidget* parent) : QWidget(parent)
{
    SupportTicketBackend* source = backend.get();
    model_ = SupportTicketModel::make(std::move(backend));
    connect(source, &SupportTicketBackend::changed, this, [this] { model_->backendChanged(); });
    connect(model_.get(), &SupportTicketModel::changed, this, &SupportTicketView::refresh);
    build();
    refresh();
}

SupportTicketView::SupportTicketView(KorvelVPNStore& store, QWidget* parent)
    : SupportTicketView(std::make_shared<StoreSupportTicketBackend>(store, NetworkPathObserver::shared()), parent)
{
}

void SupportTicketView::build()
{
    platform::setAccessibility(this, "support-tickets");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    notice_ = buildNotice();
    layout->addWidget(notice_);
    compose_ = buildCompose();
    layout->addWidget(compose_);
    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::HLine);
    platform::setAccessibleKind(divider_, platform::AccessibleKind::separator);
    divider_->setStyleSheet(QStringLiteral("color: %1;").arg(st::border.qColor().name()));
    layout->addWidget(divider_);
    tickets_ = buildTickets();
    layout->addWidget(tickets_);
    layout->addStretch(1);
}

QWidget* SupportTicketView::buildNotice()
{
    auto* notice = new QWidget(this);
    platform::setAccessibility(notice, "support-account-setup");
    auto* layout = new QVBoxLayout(notice);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    noticeLine_ = new ConnectionSymbolLabel("person.crop.circle.badge.exclamationmark", {},
                                            premiumFont(TextStyle::subheadline, FontWeight::semibold), st::muted,
                                            Qt::AlignLeft, notice);
    layout->addWidget(noticeLine_);
    retrySetup_ = new PremiumButton(PremiumButtonKind::primary, {}, notice);
    retrySetup_->setSymbol("arrow.clockwise");
    platform::setAccessibility(retrySetup_, "support-retry-account-setup");
    layout->addWidget(retrySetup_);
    connect(retrySetup_, &PremiumButton::clicked, this, [this] { model_->retryAccountSetup(); });
    return notice;
}

QWidget* SupportTicketView::buildCompose()
{
    auto* section = new QWidget(this);
    platform::setAccessibility(section, "support-compose");
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    heading_ =
        new ConnectionSymbolLabel("message.badge.fill", {}, premiumFont(TextStyle::headline, FontWeight::semibold),
                                  st::ink, Qt::AlignLeft, section);
    platform::setAccessibilityHeader(heading_);
    layout->addWidget(heading_);

    subject_ = new QLineEdit;
    SupportInputFrame* subjectBox = framedInput(subject_, 48, section);
    subjectBox->layout()->setAlignment(subject_, Qt::AlignVCenter);
    platform::setAccessibility(subject_, "support-subject");
    layout->addWidget(subjectBox);
    subjectNote_ = premiumLabel({}, premiumFont(TextStyle::caption), st::muted, section);
    layout->addWidget(subjectNote_);

    message_ = new GrowingTextEdit(3, 6, nullptr);
    SupportInputFrame* messageBox = framedInput(message_, 96, section);
    platform::setAccessibility(message_, "support-message");
    layout->addWidget(messageBox);
    messageNote_ = premiumLabel({}, premiumFont(TextStyle::caption), st::muted, section);
    layout->addWidget(messageNote_);

    send_ = new PremiumButton(PremiumButtonKind::primary, {}, section);
    send_->setProgressLook(st::accent, st::sendingSpinnerSpacing);
    platform::setAccessibility(send_, "support-send");
    layout->addWidget(send_);

    offline_ = new ConnectionSymbolLabel("wifi.slash", {}, premiumFont(TextStyle::caption, FontWeight::semibold),
                                         st::alert, Qt::AlignLeft, section);
    platform::setAccessibility(offline_, "support-offline");
    layout->addWidget(offline_);
    result_ = new ConnectionSymbolLabel("checkmark.circle.fill", {}, premiumFont(TextStyle::caption), st::accent,
                                        Qt::AlignLeft, section);
    platform::setAccessibility(result_, "support-result");
    result_->setLiveStatus(true);
    layout->addWidget(result_);

    connect(subject_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setSubject(text.toStdString()); });
    connect(message_, &QTextEdit::textChanged, this, [this] {
        auto text = message_->toPlainText().toStdString();
        if (text != model_->state().ticketBody)
            model_->setTicketBody(std::move(text));
    });
    connect(send_, &PremiumButton::clicked, this, [this] { model_->submitTicket(); });
    return section;
}

QWidget* SupportTicketView::buildTickets()
{
    auto* section = new QWidget(this);
    platform::setAccessibility(section, "support-tickets-section");
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    ticketsTitle_ = premiumLabel({}, premiumFont(TextStyle::headline, FontWeight::semibold), st::ink, section);
    platform::setAccessibilityHeader(ticketsTitle_);
    refresh_ = new QToolButton(section);
    refresh_->setAutoRaise(true);
    refresh_->setCursor(Qt::PointingHandCursor);
    refresh_->setIconSize(QSize(16, 16));
    platform::setAccessibility(refresh_, "support-refresh");
    header->addWidget(ticketsTitle_, 1);
    header->addWidget(refresh_, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    loadingRow_ = new QWidget(section);
    auto* loading = new QHBoxLayout(loadingRow_);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(9);
    auto* spinner = new platform::ProgressIndicator(14, loadingRow_);
    spinner->setColor(st::muted.qColor());
    loadingText_ = premiumLabel({}, premiumFont(TextStyle::subheadline, FontWeight::semibold), st::muted, loadingRow_);
    loading->addWidget(spinner, 0, Qt::AlignVCenter);
    loading->addWidget(loadingText_, 1);
    platform::setAccessibility(loadingRow_, "support-loading");
    layout->addWidget(loadingRow_);

    empty_ = premiumLabel({}, premiumFont(TextStyle::subheadline), st::muted, section);
    platform::setAccessibility(empty_, "support-no-tickets");
    layout->addWidget(empty_);

    strip_ = new SidewaysScrollArea(section);
    strip_->setFrameShape(QFrame::NoFrame);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setWidgetResizable(false);
    // The strip scrolls sideways: it never widens the column.
    strip_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    strip_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    strip_->viewport()->setAutoFillBackground(false);
    stripContent_ = new QWidget;
    stripContent_->setAutoFillBackground(false);
    auto* stripRow = new QHBoxLayout(stripContent_);
    stripRow->setContentsMargins(0, 0, 0, 0);
    stripRow->setSpacing(10);
    strip_->setWidget(stripContent_);
    platform::setAccessibility(strip_, "support-ticket-strip");
    layout->addWidget(strip_);

    detail_ = buildDetail(section);
    layout->addWidget(detail_);

    threadFeedback_ = new ConnectionSymbolLabel("checkmark.circle.fill", {}, premiumFont(TextStyle::caption),
                                                st::accent, Qt::AlignLeft, section);
    platform::setAccessibility(threadFeedback_, "support-thread-feedback");
    threadFeedback_->setLiveStatus(true);
    layout->addWidget(threadFeedback_);

    connect(refresh_, &QToolButton::clicked, this, [this] { model_->refreshTickets(); });
    return section;
}

QWidget* SupportTicketView::buildDetail(QWidget* parent)
{
    auto* panel = new QWidget(parent);
    platform::setAccessibility(panel, "support-ticket-detail");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    detailSubject_ = premiumLabel({}, premiumFont(TextStyle::headline), st::ink, panel);
    detailStatus_ = premiumLabel({}, premiumFont(TextStyle::caption, FontWeight::bold), st::accent, panel, false);
    title->addWidget(detailSubject_, 1, Qt::AlignTop);
    // The status sits on the subject's first line.
    const int lift = QFontMetrics(detailSubject_->font()).ascent() - QFontMetrics(detailStatus_->font()).ascent();
    detailStatus_->setContentsMargins(0, std::max(0, lift), 0, 0);
    title->addWidget(detailStatus_, 0, Qt::AlignTop);
    layout->addLayout(title);

    earlierMessages_ = premiumLabel({}, premiumFont(TextStyle::footnote), st::muted, panel);
    platform::setAccessibility(earlierMessages_, "support-earlier-messages");
    earlierMessages_->setVisible(false);
    layout->addWidget(earlierMessages_);

    threadHost_ = new QWidget(panel);
    thread_ = new QVBoxLayout(threadHost_);
    thread_->setContentsMargins(0, 0, 0, 0);
    thread_->setSpacing(12);
    threadHost_->setVisible(false);
    threadHost_->installEventFilter(this);
    layout->addWidget(threadHost_);

    reply_ = new GrowingTextEdit(2, 5, nullptr);
    SupportInputFrame* replyBox = framedInput(reply_, 72, panel);
    platform::setAccessibility(reply_, "support-reply");
    layout->addWidget(replyBox);

    replyButton_ = new PremiumButton(PremiumButtonKind::primary, {}, panel);
    replyButton_->setProgressLook(st::accent, st::sendingSpinnerSpacing);
    platform::setAccessibility(replyButton_, "support-send-reply");
    layout->addWidget(replyButton_);

    connect(reply_, &QTextEdit::textChanged, this, [this] {
        auto text = reply_->toPlainText().toStdString();
        if (text != model_->state().replyBody)
            model_->setReplyBody(std::move(text));
    });
    connect(replyButton_, &PremiumButton::clicked, this, [this] { model_->sendReply(); });
    return panel;
}

void SupportTicketView::refresh()
{
    const auto p = st::present(*model_);
    notice_->setVisible(p.notice.has_value());
    if (p.notice) {
        noticeLine_->setContent(p.notice->symbol, p.notice->text, st::muted);
        retrySetup_->setText(qs(p.notice->retryTitle));
        retrySetup_->setSymbol(p.notice->retrySymbol);
        retrySetup_->setEnabled(p.notice->retryEnabled());
    }
    compose_->setVisible(p.compose.has_value());
    divider_->setVisible(p.compose.has_value());
    if (p.compose)
        renderCompose(*p.compose);
    tickets_->setVisible(p.tickets.has_value());
    if (p.tickets)
        renderTickets(*p.tickets);
}

void SupportTicketView::renderCompose(const st::ComposeSection& section)
{
    const auto& state = model_->state();
    const bool sendHadFocus = send_->hasFocus();
    heading_->setContent(section.headingSymbol, section.heading, st::ink);
    syncText(subject_, state.subject);
    applyField(subject_, section.subject);
    applyNote(subjectNote_, section.subject.note);
    syncText(message_, state.ticketBody);
    applyField(message_, section.message);
    applyNote(messageNote_, section.message.note);
    send_->setText(qs(section.sendLabel.title));
    send_->setShowsProgress(section.sendLabel.showsProgress);
    send_->setEnabled(section.sendEnabled());
    // Disabled while it sends, the button would hand the focus on to "Refresh tickets": the focus stays in the
    // composer and goes to its first field that takes it again, unless the person has moved on.
    if (sendHadFocus && !send_->isEnabled())
        composerHoldsFocus_ = true;
    else if (composerHoldsFocus_ && !compose_->hasFocus())
        composerHoldsFocus_ = false;
    if (composerHoldsFocus_) {
        QWidget* field = subject_->isEnabled()   ? static_cast<QWidget*>(subject_)
                         : message_->isEnabled() ? static_cast<QWidget*>(message_)
                                                 : nullptr;
        composerHoldsFocus_ = !field;
        (field ? field : compose_)->setFocus(Qt::OtherFocusReason);
    }
    offline_->setVisible(section.offlineNotice.has_value());
    if (section.offlineNotice)
        offline_->setContent("wifi.slash", *section.offlineNotice, st::alert);
    applyFeedback(result_, section.result);
}

void SupportTicketView::renderTickets(const st::TicketsSection& section)
{
    ticketsTitle_->setText(qs(section.title));
    refresh_->setIcon(platform::SymbolImage::icon(section.refreshSymbol, 16, st::accent.qColor()));
    platform::setAccessibleName(refresh_, qs(section.refreshAccessibleName));
    refresh_->setToolTip(qs(section.refreshAccessibleName));
    refresh_->setEnabled(section.refreshEnabled());

    loadingRow_->setVisible(section.body == st::TicketsBody::loading);
    loadingText_->setText(qs(section.loadingText));
    empty_->setVisible(section.body == st::TicketsBody::empty);
    empty_->setText(qs(section.emptyText));

    const bool list = section.body == st::TicketsBody::list;
    strip_->setVisible(list);
    detail_->setVisible(list && section.detail.has_value());
    if (list) {
        auto* row = static_cast<QHBoxLayout*>(stripContent_->layout());
        while (cards_.size() > section.cards.size()) {
            delete cards_.back();
            cards_.pop_back();
        }
        while (cards_.size() < section.cards.size()) {
            auto* card = new SupportTicketCardButton(stripContent_);
            row->addWidget(card);
            connect(card, &SupportTicketCardButton::clicked, this, [this, card] {
                for (const auto& ticket : model_->backend().supportTickets())
                    if (ticket.id == card->card().id)
                        return model_->selectTicket(ticket);
            });
            cards_.push_back(card);
        }
        for (std::size_t i = 0; i < cards_.size(); ++i)
            if (cards_[i]->card() != section.cards[i])
                cards_[i]->setCard(section.cards[i]);
        stripContent_->adjustSize();
        strip_->setFixedHeight(stripContent_->sizeHint().height());
        if (section.detail)
            renderDetail(*section.detail);
    }
    applyFeedback(threadFeedback_, section.threadFeedback);
}

void SupportTicketView::renderDetail(const st::TicketDetail& detail)
{
    detailSubject_->setText(qs(detail.subject));
    detailStatus_->setText(qs(detail.statusTitle));
    earlierMessages_->setVisible(detail.earlierMessagesNotice.has_value());
    if (detail.earlierMessagesNotice)
        earlierMessages_->setText(qs(*detail.earlierMessagesNotice));
    if (detail.messages != shownBubbles_) {
        // Bubbles that show the same messages in the same places stay; only the rest are made again.
        std::size_t kept = 0;
        while (kept < shownBubbles_.size() && kept < detail.messages.size() &&
               shownBubbles_[kept] == detail.messages[kept])
            ++kept;
        threadHost_->setVisible(false);
        for (std::size_t i = kept; i < bubbles_.size(); ++i)
            delete bubbles_[i];
        bubbles_.resize(kept);
        MessageBubbleView::Shared shared;
        followScrollArea();
        for (std::size_t i = kept; i < detail.messages.size(); ++i) {
            auto* bubble = new MessageBubbleView(detail.messages[i], shared, threadHost_);
            bubble->text()->setEstimatingHeights(scroller_ != nullptr);
            thread_->addWidget(bubble);
            bubbles_.push_back(bubble);
        }
        shownBubbles_ = detail.messages;
        // An empty thread takes no room (nor the spacing around it). Shown, the host would lay its bubbles out
        // at once at the width it had while hidden (or its default one), and their texts with them; it is laid
        // out at the width the page gives it instead: now if the page is showing, else when it is shown.
        thread_->setEnabled(false);
        threadHost_->setVisible(!bubbles_.empty());
        thread_->setEnabled(true);
        if (threadHost_->isVisible())
            thread_->activate();
        scheduleThreadFit();
    }
    syncText(reply_, model_->state().replyBody);
    applyField(reply_, detail.reply);
    replyButton_->setText(qs(detail.replyLabel.title));
    replyButton_->setShowsProgress(detail.replyLabel.showsProgress);
    replyButton_->setEnabled(detail.replyEnabled());
}

// In a scrolling page only the texts in and near the view are laid out; the rest answer a guess until they come
// near. The guesses replaced keep the message at the view's top where it was.
void SupportTicketView::followScrollArea()
{
    QScrollArea* area = enclosingScrollArea(this);
    if (area == scroller_)
        return;
    for (const QMetaObject::Connection& connection : scrollerConnections_)
        disconnect(connection);
    scrollerConnections_.clear();
    if (scroller_)
        scroller_->viewport()->removeEventFilter(this);
    scroller_ = area;
    for (QWidget* bubble : bubbles_)
        bubbleText(bubble)->setEstimatingHeights(area != nullptr);
    if (!area)
        return;
    QScrollBar* bar = area->verticalScrollBar();
    scrollerConnections_ = {
        connect(bar, &QScrollBar::valueChanged, this, &SupportTicketView::scheduleThreadFit),
        connect(bar, &QScrollBar::rangeChanged, this, &SupportTicketView::scheduleThreadFit),
    };
    area->viewport()->installEventFilter(this);
}

bool SupportTicketView::event(QEvent* event)
{
    // Given to a scroll area as its page: known before the area measures the page.
    if (event->type() == QEvent::ParentChange)
        followScrollArea();
    return QWidget::event(event);
}

bool SupportTicketView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move)
        if (watched == threadHost_ || (scroller_ && watched == scroller_->viewport()))
            scheduleThreadFit();
    return QWidget::eventFilter(watched, event);
}

void SupportTicketView::scheduleThreadFit()
{
    // Posted at the normal priority, so it runs before the paint a change asked for (posted at a low one).
    if (threadFitQueued_ || !scroller_)
        return;
    threadFitQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            threadFitQueued_ = false;
            fitThreadToView();
        },
        Qt::QueuedConnection);
}

void SupportTicketView::fitThreadToView()
{
    if (!scroller_ || bubbles_.empty() || !threadHost_->isVisible())
        return;
    QWidget* port = scroller_->viewport();
    QScrollBar* bar = scroller_->verticalScrollBar();
    const auto topIn = [port](const QWidget* widget) { return widget->mapTo(port, QPoint(0, 0)).y(); };
    // The layouts up to the scroll area's page answer now, not after the next paint: the places read below are
    // the ones drawn.
    const auto settle = [] {
        for (int depth = 0; depth < 12; ++depth)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    };
    settle();
    // Each pass may bring more texts near the view (a guess was too tall); a few passes settle any thread.
    for (int pass = 0; pass < 8; ++pass) {
        // A screen ahead on either side, so a scroll of a page finds its texts laid out.
        const int reach = port->height();
        // What stays put: the first message reaching into the view, or the page after the thread.
        const QWidget* anchor = nullptr;
        int anchorTop = 0;
        bool changed = false;
        for (QWidget* bubble : bubbles_) {
            const int top = topIn(bubble);
            const int bottom = top + bubble->height();
            if (!anchor && bottom > 0) {
                anchor = bubble;
                anchorTop = top;
            }
            if (bottom >= -reach && top <= port->height() + reach)
                changed = bubbleText(bubble)->layOutAtShownWidth() || changed;
        }
        if (!changed)
            return;
        const int hostBottom = topIn(threadHost_) + threadHost_->height();
        // A view at the end of the page shows the newest message: it stays at the end.
        const bool atEnd = bar->maximum() > 0 && bar->value() == bar->maximum();
        settle();
        if (atEnd) {
            bar->setValue(bar->maximum());
            continue;
        }
        const int moved = anchor ? topIn(anchor) - anchorTop : topIn(threadHost_) + threadHost_->height() - hostBottom;
        if (moved != 0)
            bar->setValue(bar->value() + moved);
    }
}

void SupportTicketView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    followScrollArea();
    scheduleThreadFit();
    if (!event->spontaneous())
        model_->appeared();
}

void SupportTicketView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        model_->disappeared();
}

} // namespace korvel
