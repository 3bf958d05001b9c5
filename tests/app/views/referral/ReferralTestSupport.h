#pragma once

#include "app/views/referral/ReferralCenterModel.h"
#include "platform/http/HTTP.h"
#include "shared/api/LiveAPIClient.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeReferralService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

// The live API client against the loopback service with its referral endpoints, and a store stand-in whose
// account a test can change.
class ReferralServiceTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        transport_ = std::make_shared<platform::QtHTTPTransport>(service_.transportOptions());
        api_ = std::make_shared<LiveAPIClient>(service_.baseURL(), transport_);
    }

    void TearDown() override
    {
        // A cancelled request may still be in the referral routes' hands. The client's connections close
        // first, so stopping does not wait out their keep-alive.
        api_.reset();
        transport_.reset();
        service_.stop();
        AppViewTest::TearDown();
    }

    void useReferralService(test::FakeReferralService::Options options = {})
    {
        referral_ = std::make_unique<test::FakeReferralService>(service_, std::move(options));
    }

    ReferralCenterModel::Services services(bool directDownload = true)
    {
        ReferralAccount account{[this] { return accountId_; },
                                [this]() -> std::optional<AccountAccessContext> {
                                    if (!accountId_)
                                        return std::nullopt;
                                    return AccountAccessContext{*accountId_, deviceId_, "sess-1", std::nullopt};
                                }};
        return {api_, account, environmentSource_, directDownload, defaults};
    }

    // Runs the event loop until nothing of the model is busy any more.
    void settle(ReferralCenterModel& model)
    {
        ASSERT_TRUE(runEventLoopUntil([&] { return !model.state().busy; }, std::chrono::seconds(10)));
    }

    template <class T> void run(Task<T> task) { runUntilDone(task, std::chrono::seconds(10)); }

    test::FakeService service_;
    std::unique_ptr<test::FakeReferralService> referral_;
    std::shared_ptr<platform::HTTPTransport> transport_;
    std::shared_ptr<LiveAPIClient> api_;
    std::shared_ptr<ReferralEnvironmentSource> environmentSource_;
    std::optional<std::string> accountId_ = "acct-1";
    std::optional<std::string> deviceId_ = "dev-1";
};

} // namespace korvel
