/*
 * Starts the activation at launch with tasks that return or throw, and collects what arrives at
 * the alert presenter. Each test drains before reading the collected alerts, as the activation is
 * a coroutine whose outcome need not be there when the call returns.
 */
#include "app/shell/TunnelServiceActivation.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/testsupport/AppViewTestSupport.h"

namespace korvel {
namespace {

using Installer = TunnelServiceActivation;

class LaunchActivationTest : public AppViewTest {
protected:
    std::vector<std::pair<std::string, std::string>> alerts;
    Installer::AlertPresenter presenter()
    {
        return [this](const std::string& title, const std::string& text) { alerts.emplace_back(title, text); };
    }
};

TEST_F(LaunchActivationTest, ASuccessfulActivationShowsNothing)
{
    Installer::activateAtLaunch([]() -> Task<void> { co_return; }, presenter());
    test::drain();
    EXPECT_TRUE(alerts.empty());
}

TEST_F(LaunchActivationTest, AFailureShowsOneAlertWithTheProductNameAndTheErrorsText)
{
    const auto fail = [](Installer::ActivationError::Case c) {
        return [c]() -> Task<void> {
            // The co_return below is never reached, but it makes this lambda a coroutine, so the
            // error is raised inside the task and not out of the call that creates it.
            throw Installer::ActivationError(c);
            co_return;
        };
    };
    useLanguage(AppLanguage::japanese);
    Installer::activateAtLaunch(fail(Installer::ActivationError::Case::notInstalled), presenter());
    test::drain();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "korvelVPN");
    // Compared while the language is still Japanese, so that both descriptions are in the same
    // language.
    EXPECT_EQ(alerts[0].second,
              Installer::ActivationError(Installer::ActivationError::Case::notInstalled).errorDescription());
    EXPECT_NE(alerts[0].second.find("korvelvpn パッケージ"), std::string::npos);

    useLanguage(AppLanguage::simplifiedChinese);
    Installer::activateAtLaunch(fail(Installer::ActivationError::Case::promptDismissed), presenter());
    test::drain();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].first, "科维VPN");
    EXPECT_EQ(alerts[1].second, "管理员授权提示已关闭，因此未允许 VPN 服务。请重试并在提示中批准。");
}

} // namespace
} // namespace korvel
