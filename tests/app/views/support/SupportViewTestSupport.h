#pragma once

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/views/support/SupportTicketModel.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/app/views/support/FakeSupportTicketBackend.h"
#include "tests/testsupport/ScreenModelTest.h"

#include <filesystem>

namespace korvel::testing {

inline CustomerSupportMessage supportMessage(std::string id, CustomerSupportActor actor, std::string body,
                                             double createdAt = 820000000)
{
    return {std::move(id), actor, std::move(body), Date{createdAt}};
}

inline CustomerSupportTicket supportTicket(std::string id, std::string subject,
                                           CustomerSupportTicketStatus status = CustomerSupportTicketStatus::open,
                                           std::vector<CustomerSupportMessage> messages = {})
{
    CustomerSupportTicket ticket;
    ticket.id = std::move(id);
    ticket.subject = std::move(subject);
    ticket.status = status;
    ticket.createdAt = Date{820000000};
    ticket.updatedAt = Date{820000000};
    ticket.messages = std::move(messages);
    return ticket;
}

// A screen model over the fake backend, with virtual time and English texts.
class SupportViewTest : public ScreenModelTest {
protected:
    void SetUp() override
    {
        ScreenModelTest::SetUp();
        backend = std::make_shared<FakeSupportTicketBackend>();
    }
    void TearDown() override
    {
        // Answer whatever still waits, so no task outlives the test.
        for (auto* answers : {&backend->creationAnswers, &backend->refreshAnswers, &backend->openAnswers,
                              &backend->replyAnswers, &backend->bootstrapAnswers})
            for (auto& answer : *answers)
                answer.resolve(false);
        drainEventLoop();
        ScreenModelTest::TearDown();
    }

    static const AppCopy& copy() { return AppCopy::current(); }

    // Made after the test has set the backend's starting values.
    SupportTicketModel& makeModel()
    {
        model = SupportTicketModel::make(backend);
        QObject::connect(backend.get(), &SupportTicketBackend::changed, model.get(),
                         [m = model.get()] { m->backendChanged(); });
        return *model;
    }

    // Answers the latest waiting call of one operation and lets the task go on.
    static void answer(std::vector<OneShot<bool>>& answers, bool value)
    {
        ASSERT_FALSE(answers.empty());
        answers.back().resolve(value);
        drainEventLoop();
    }

    std::shared_ptr<FakeSupportTicketBackend> backend;
    std::shared_ptr<SupportTicketModel> model;
};

} // namespace korvel::testing
