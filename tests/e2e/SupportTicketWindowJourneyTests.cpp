#include "tests/e2e/WindowJourney.h"

#include <QLineEdit>
#include <QTextEdit>

#include <set>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using test::FakeSupportService;

// In Japanese: a ticket written in the support tab's compose form reaches the service, but the application's
// process ends before the answer arrives. Started again over the same keychain and preferences, the tickets page
// lists the one ticket the service made, under the subject that was typed, and sending the same texts again
// makes no second ticket.
TEST_F(WindowJourneyTest, ATicketSentJustBeforeTheApplicationEndsIsListedOnceAfterTheRelaunch)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("ja"));
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "接続"; }, 60s)) << primaryActionTitle();
    auto& support = *world->support();
    const std::string account = world->accounts()->accounts().at(0).accountId;
    const std::string subject = "接続が切れます";
    const std::string message = "一時間ごとに切断されます。";

    clickTab(AppTab::support);
    ASSERT_NO_FATAL_FAILURE(click("support-section-tickets"));
    ASSERT_NO_FATAL_FAILURE(type("support-subject", subject));
    ASSERT_NO_FATAL_FAILURE(type("support-message", message));
    EXPECT_EQ(find<QLineEdit>("support-subject")->text().toStdString(), subject);
    EXPECT_EQ(find<QTextEdit>("support-message")->toPlainText().toStdString(), message);

    // The service makes the ticket; its answer never reaches this process.
    support.loseNextAnswer("POST", FakeSupportService::ticketsPath);
    ASSERT_NO_FATAL_FAILURE(click("support-send"));
    ASSERT_TRUE(waitFor([&] { return !world->service().requests("POST", FakeSupportService::ticketsPath).empty(); }))
        << "the ticket never reached the service";
    ASSERT_NO_FATAL_FAILURE(relaunch());

    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "接続"; }, 60s)) << primaryActionTitle();
    clickTab(AppTab::support);
    ASSERT_NO_FATAL_FAILURE(click("support-section-tickets"));
    const auto tickets = support.tickets(account);
    ASSERT_EQ(support.ticketCount(), 1u);
    ASSERT_EQ(tickets.size(), 1u);
    const std::string card = "support-ticket-" + tickets[0]["id"].get<std::string>();
    ASSERT_TRUE(waitFor([&] { return find(card) != nullptr; })) << "the tickets page does not list " << card;
    EXPECT_EQ(find(card)->accessibleName().toStdString(), subject);
    EXPECT_EQ(world->accounts()->accountCount(), 1u) << "the relaunch made a new account";

    // The person, unsure it went, sends the same texts again: the journal gives the request the key of the lost
    // one, so the service keeps one ticket.
    ASSERT_NO_FATAL_FAILURE(type("support-subject", subject));
    ASSERT_NO_FATAL_FAILURE(type("support-message", message));
    ASSERT_NO_FATAL_FAILURE(click("support-send"));
    ASSERT_TRUE(waitFor([&] { return world->service().requests("POST", FakeSupportService::ticketsPath).size() >= 2; }))
        << "the second send never reached the service";
    std::set<std::string> keys;
    for (const auto& request : world->service().requests("POST", FakeSupportService::ticketsPath))
        keys.insert(request.header("Idempotency-Key").value_or(""));
    EXPECT_EQ(keys.size(), 1u) << "each send took a key of its own";
    EXPECT_FALSE(keys.contains(""));
    EXPECT_EQ(support.ticketCount(), 1u);
}

} // namespace
} // namespace korvel::e2e
