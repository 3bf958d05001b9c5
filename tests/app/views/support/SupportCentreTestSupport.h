#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/app/views/support/FakeSupportCenterBackend.h"
#include "tests/testsupport/ScreenModelTest.h"

#include <filesystem>
#include <memory>

namespace korvel::testing {

inline platform::URL url(std::string_view text)
{
    return *platform::URL::parse(text);
}

// A document whose no-log evidence is blocked or not; its support and refund links name another host.
inline CustomerExperience experience(std::optional<bool> noLogBlocked)
{
    CustomerExperience document;
    document.links.support = url("https://care.example.net/support");
    document.links.refund = url("https://care.example.net/refunds");
    if (noLogBlocked) {
        CustomerClaimEvidence evidence;
        evidence.noLogPosture = {CustomerClaimEvidenceState::monitored, "No logs", *noLogBlocked};
        document.claimEvidence = evidence;
    }
    return document;
}

inline AccountServiceStatus serviceStatus(RefundPublicStatus refund = RefundPublicStatus::none,
                                          ServiceCreditPublicStatus credit = ServiceCreditPublicStatus::none)
{
    AccountServiceStatus status;
    status.accountId = "KV-ACCOUNT";
    status.refund.status = refund;
    status.serviceCredit.status = credit;
    status.support.canSendDiagnostics = true;
    return status;
}

// English texts, virtual time and a fresh backend double with nothing published.
class SupportCentreTest : public ScreenModelTest {
protected:
    void SetUp() override
    {
        ScreenModelTest::SetUp();
        backend = std::make_shared<FakeSupportCenterBackend>();
    }
    void TearDown() override
    {
        // Let every waiting operation end so no task outlives the test.
        backend->refreshAnswer.resolve(true);
        backend->runtimeAnswer.resolve(true);
        backend->uploadAnswer.resolve(true);
        drainEventLoop();
        ScreenModelTest::TearDown();
    }

    std::shared_ptr<FakeSupportCenterBackend> backend;
};

} // namespace korvel::testing
