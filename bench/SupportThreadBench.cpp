// Opening a support ticket's thread. The time is reported as a ratio to a baseline measured in the same
// run, alternating with it: a page of as many plain wrapping labels as the view shows bubbles, laid out at
// the same width, so the figure says how much the thread view costs beyond drawing its texts once.

#include "app/views/support/SupportMessageText.h"
#include "app/views/support/SupportTicketBackend.h"
#include "app/views/support/SupportTicketPresentation.h"
#include "app/views/support/SupportTicketView.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/testing/MemoryDefaults.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

void ensureThreadApplication()
{
    if (QApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "korvel_bench";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>());
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path()));
}

// One ticket, answered at once; nothing reaches a service.
class ThreadBackend : public SupportTicketBackend {
public:
    std::vector<CustomerSupportTicket> tickets;

    std::optional<std::string> accountId() const override { return "account-1"; }
    std::optional<AccountAccessContext> accountAccessContext() const override
    {
        return AccountAccessContext{"account-1", "device-1", "session-1", "token-1"};
    }
    std::vector<CustomerSupportTicket> supportTickets() const override { return tickets; }
    std::optional<std::string> supportTicketMessage() const override { return std::nullopt; }
    std::optional<std::string> supportThreadMessage() const override { return std::nullopt; }
    bool isSupportTicketsLoading() const override { return false; }
    bool isSupportTicketSubmitting() const override { return false; }
    bool isSupportReplySubmitting() const override { return false; }
    bool isLoading() const override { return false; }
    KorvelNetworkPathStatus pathStatus() const override { return KorvelNetworkPathStatus::satisfied; }
    Task<bool> createSupportTicket(std::string, std::string) override { co_return false; }
    Task<bool> refreshSupportTickets(CancellationToken) override { co_return true; }
    Task<bool> openSupportTicket(std::string) override { co_return true; }
    Task<bool> replyToSupportTicket(std::string, std::string) override { co_return false; }
    Task<void> bootstrap() override { co_return; }
};

// A message of a line or two, or (longest) as long as the rule for a message lets a person write one.
std::string messageBody(int i, bool longest = false)
{
    const std::string line = "Message " + std::to_string(i) +
                             ": the tunnel dropped again after a few minutes on the evening network, and came back "
                             "only after pressing connect.";
    if (!longest)
        return line;
    std::string body;
    while (body.size() + line.size() + 1 <= 4000)
        body += line + ' ';
    return body;
}

CustomerSupportTicket threadOf(int messages, bool longest)
{
    CustomerSupportTicket ticket;
    ticket.id = "ticket-1";
    ticket.subject = "The connection drops every evening";
    ticket.createdAt = Date{820000000};
    ticket.updatedAt = Date{820000000 + double(messages)};
    for (int i = 0; i < messages; ++i) {
        CustomerSupportMessage message;
        message.id = "m" + std::to_string(i);
        message.actor = i % 2 ? CustomerSupportActor::support : CustomerSupportActor::customer;
        message.body = messageBody(i, longest);
        message.createdAt = Date{820000000 + double(i)};
        ticket.messages.push_back(std::move(message));
    }
    return ticket;
}

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// The measured page, 520 by 900: a window of its own, which grows to the page's whole height and paints all of
// it, or as the application shows its pages, in a scrolling area of that size that paints only what is in view.
class Page {
public:
    Page(QWidget* content, bool scrolled)
    {
        if (scrolled) {
            area_ = std::make_unique<QScrollArea>();
            area_->setWidgetResizable(true);
            area_->setFrameShape(QFrame::NoFrame);
            area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            area_->setWidget(content);
            window_ = area_.get();
        } else {
            own_.reset(content);
            window_ = content;
        }
        window_->setAttribute(Qt::WA_DontShowOnScreen);
        window_->resize(520, 900);
        window_->show();
    }

private:
    std::unique_ptr<QWidget> own_;
    std::unique_ptr<QScrollArea> area_;
    QWidget* window_ = nullptr;
};

double openThreadSeconds(const std::shared_ptr<ThreadBackend>& backend, bool scrolled)
{
    const auto start = Clock::now();
    {
        auto* view = new SupportTicketView(backend);
        Page page(view, scrolled);
        view->model().selectTicket(backend->tickets.front());
        settle();
    }
    settle();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double baselineSeconds(int labels, bool scrolled, bool longest)
{
    const auto start = Clock::now();
    {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        for (int i = 0; i < labels; ++i) {
            auto* label = new QLabel(QString::fromStdString(messageBody(i, longest)), content);
            label->setWordWrap(true);
            layout->addWidget(label);
        }
        Page page(content, scrolled);
        settle();
    }
    settle();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A thread of state.range(0) messages, opened in a new view each round; state.range(1) is 1 when the page
// scrolls (see Page); state.range(2) is 1 for messages as long as a person may write.
void BM_SupportThreadOpen(benchmark::State& state)
{
    ensureThreadApplication();
    const int messages = int(state.range(0));
    const bool scrolled = state.range(1) != 0;
    const bool longest = state.range(2) != 0;
    auto backend = std::make_shared<ThreadBackend>();
    backend->tickets = {threadOf(messages, longest)};
    const int shown = std::min(messages, int(supportticket::maximumShownMessages));
    double spent = 0;
    double baseline = 0;
    int rounds = 0;
    const std::uint64_t layoutsBefore = SupportMessageText::measuringLayouts();
    for (auto _ : state) {
        spent += openThreadSeconds(backend, scrolled);
        state.PauseTiming();
        baseline += baselineSeconds(shown, scrolled, longest);
        state.ResumeTiming();
        ++rounds;
    }
    state.counters["ratioToBaseline"] = baseline > 0 ? spent / baseline : 0;
    state.counters["baselineMs"] = rounds ? baseline / rounds * 1000 : 0;
    state.counters["shownMessages"] = shown;
    state.counters["layoutsPerText"] =
        rounds ? double(SupportMessageText::measuringLayouts() - layoutsBefore) / rounds / shown : 0;
}
BENCHMARK(BM_SupportThreadOpen)
    ->ArgsProduct({{100, 1000, 3000}, {0, 1}, {0}})
    ->Args({200, 0, 1})
    ->Args({200, 1, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// A 5 MB paste into the message field of a shown view, then a keystroke at its end: the paste's stall and the
// keystroke's, beside a plain label page of the text the field keeps (what a person then sees), laid out at the
// same width.
void BM_SupportMessagePaste(benchmark::State& state)
{
    ensureThreadApplication();
    auto backend = std::make_shared<ThreadBackend>();
    const QString pasted(5 << 20, QLatin1Char('x'));
    double paste = 0;
    double keystroke = 0;
    double baseline = 0;
    double worst = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SupportTicketView view(backend);
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.resize(520, 900);
        view.show();
        settle();
        QTextEdit* field = view.messageField();
        QApplication::clipboard()->setText(pasted);
        state.ResumeTiming();
        auto start = Clock::now();
        field->paste();
        settle();
        const double pasteSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, QStringLiteral("y"));
        QCoreApplication::sendEvent(field, &press);
        settle();
        const double keySeconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        const QString kept = field->toPlainText();
        const auto baseStart = Clock::now();
        {
            QWidget page;
            page.setAttribute(Qt::WA_DontShowOnScreen);
            auto* layout = new QVBoxLayout(&page);
            auto* label = new QLabel(kept, &page);
            label->setWordWrap(true);
            layout->addWidget(label);
            page.resize(520, 900);
            page.show();
            settle();
        }
        baseline += std::chrono::duration<double>(Clock::now() - baseStart).count();
        state.ResumeTiming();
        paste += pasteSeconds;
        keystroke += keySeconds;
        worst = std::max({worst, pasteSeconds, keySeconds});
        ++rounds;
    }
    state.counters["pasteRatioToBaseline"] = baseline > 0 ? paste / baseline : 0;
    state.counters["keystrokeRatioToBaseline"] = baseline > 0 ? keystroke / baseline : 0;
    state.counters["worstStallMs"] = worst * 1000;
    state.counters["baselineMs"] = rounds ? baseline / rounds * 1000 : 0;
}
BENCHMARK(BM_SupportMessagePaste)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
