#include "app/copy/AppCopy.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/SupportTickets.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

std::string copy(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

CustomerSupportTicket ticket(std::string id)
{
    CustomerSupportTicket made;
    made.id = std::move(id);
    made.subject = "Disconnects";
    made.createdAt = Date::fromUnixSeconds(1797650000);
    made.updatedAt = Date::fromUnixSeconds(1797650100);
    return made;
}

// The support part built alone, over a fake account, a fake service and journals in memory.
class SupportTicketsPartTest : public ::testing::Test {
protected:
    SupportTicketsPartTest() { api->answer = ticket("ticket-0001"); }

    ObservableObject board;
    FakeStoreAccount account;
    std::shared_ptr<FakeSupportAPI> api = std::make_shared<FakeSupportAPI>();
    MemoryJournals journals;
    SupportTickets support{board, account, api, journals.storage()};
};

TEST_F(SupportTicketsPartTest, AnAnswerForCredentialsThatChangedMeanwhileIsTakenInNowhere)
{
    struct Command {
        const char* name;
        std::function<Task<bool>()> start;
    };
    const Command commands[] = {
        {"create", [&] { return support.create("Disconnects", "It drops every hour."); }},
        {"list", [&] { return support.refresh(); }},
        {"open", [&] { return support.open("ticket-0001"); }},
        {"reply", [&] { return support.reply("ticket-0001", "Still happening"); }},
    };
    for (bool failing : {false, true}) {
        for (const auto& command : commands) {
            api->calls.clear();
            api->failing = failing;
            api->gate.emplace();
            auto running = command.start();
            ASSERT_EQ(api->calls.size(), 1u) << command.name;
            account.changeCredentials();
            api->gate->resolve(true);
            EXPECT_FALSE(runUntilDone(running)) << command.name << failing;
            EXPECT_TRUE(support.tickets.get().empty()) << command.name << failing;
            EXPECT_FALSE(support.ticketMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.threadMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.isSubmitting.get() || support.isLoading.get() || support.isReplySubmitting.get());
        }
    }
    EXPECT_TRUE(account.messages.empty());
    EXPECT_EQ(account.statusRefreshes, 0);
}

TEST_F(SupportTicketsPartTest, WritesWaitWhileTheAccountChangesAndLoadsDoNot)
{
    account.changing = true;
    EXPECT_FALSE(support.canSubmit());
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_FALSE(runUntilDone(support.reply("ticket-0001", "Still happening")));
    EXPECT_TRUE(api->calls.empty());
    EXPECT_TRUE(journals.items.empty());
    EXPECT_TRUE(runUntilDone(support.refresh()));
    EXPECT_TRUE(runUntilDone(support.open("ticket-0001")));
    EXPECT_EQ(api->calls, (std::vector<std::string>{"list", "open ticket-0001"}));

    account.changing = false;
    EXPECT_TRUE(support.canSubmit());
    EXPECT_TRUE(runUntilDone(support.reply("ticket-0001", "Still happening")));
}

TEST_F(SupportTicketsPartTest, ACreatedTicketIsListedShownOnTheAccountLineAndRefreshesTheStatus)
{
    api->failing = true;
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportIssue));
    EXPECT_EQ(journals.items.size(), 1u) << "the unanswered creation keeps its key";
    EXPECT_EQ(account.statusRefreshes, 0);

    api->failing = false;
    EXPECT_TRUE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    ASSERT_EQ(api->keys.size(), 2u);
    EXPECT_EQ(api->keys[0], api->keys[1]) << "the repeat is the same request";
    EXPECT_TRUE(journals.items.empty());
    ASSERT_EQ(support.tickets.get().size(), 1u);
    EXPECT_EQ(support.tickets.get().front().id, "ticket-0001");
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportTicketOpened));
    EXPECT_EQ(account.messages,
              (std::vector<std::string>{copy(&AppCopy::supportIssue), copy(&AppCopy::supportTicketOpened)}));
    EXPECT_EQ(account.statusRefreshes, 1);
}

// The report part built alone, over a fake account and a fake service.
TEST(DiagnosticsReportsPartTest, TheOutcomeBelongsToTheSessionThatSentIt)
{
    struct Case {
        const char* name;
        bool session;
        bool failing;
        bool credentialsChange;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"sent", true, false, false, copy(&AppCopy::diagnosticsSent)},
        {"refused", true, true, false, copy(&AppCopy::diagnosticsIssue)},
        {"sent for credentials since replaced", true, false, true, std::nullopt},
        {"refused for credentials since replaced", true, true, true, std::nullopt},
        {"no device session", false, false, false, copy(&AppCopy::diagnosticsFailed)},
    };
    for (const auto& c : cases) {
        ObservableObject board;
        FakeStoreAccount account;
        if (!c.session)
            account.session.reset();
        auto api = std::make_shared<FakeSupportAPI>();
        api->failing = c.failing;
        api->gate.emplace();
        DiagnosticsReports reports(board, account, api);
        auto running = reports.upload("connected", std::nullopt);
        if (c.credentialsChange)
            account.changeCredentials();
        api->gate->resolve(true);
        runUntilDone(running);
        EXPECT_EQ(reports.message.get(), c.shown) << c.name;
        EXPECT_EQ(api->reports.size(), c.session ? 1u : 0u) << c.name;
        if (!api->reports.empty()) {
            EXPECT_EQ(api->reports.front().accountId, "account-1") << c.name;
            EXPECT_EQ(api->reports.front().appVersion, "1.2.0") << c.name;
        }
    }
}

} // namespace
} // namespace korvel::test
