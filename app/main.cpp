#include "app/copy/AppCopy.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/AppTab.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/SingleInstance.h"
#include "app/style/PremiumFont.h"
#include "platform/process/CommandLine.h"
#include "platform/ui/FontWarmup.h"
#include "platform/ui/QtText.h"
#include "platform/ui/TextStyle.h"

#include <QApplication>
#include <QMessageBox>

#include <cstring>
#include <utility>

namespace {

const korvel::platform::CommandLineAnswers commandLine{
    "korvelvpn",
    KORVEL_VERSION,
    "Usage: korvelvpn [OPTION]... [LINK]\n"
    "The korvelVPN window and tray application.\n"
    "\n"
    "      --tab=TAB  open the window on TAB: connect, locations, support or settings\n"
    "  LINK           an https link of the service, opened in the window\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "A second start hands its arguments to the running one. The tunnel service is set up through polkit, which\n"
    "asks for an administrator's password. See korvelvpn(1).\n",
    false,
    {"--tab="}};

// What the person is told when the launch does not become the one instance: the text, and the folder with the
// system's word for what is wrong with it.
std::pair<QString, QString> refusalText(const korvel::AppCopy& copy, const korvel::SingleInstance& instance,
                                        const QProcessEnvironment& environment,
                                        const std::optional<QString>& runtimeFolder, int runtimeError,
                                        const std::optional<QString>& stateFolder, int stateError)
{
    using korvel::SingleInstance;
    using korvel::platform::qs;
    const auto unusable = [&](const QString& folder, int error) {
        return std::pair(qs(copy.instanceFolderUnusable),
                         folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
    };
    const auto notPrivate = [&](const QString& folder) { return std::pair(qs(copy.instanceFolderNotPrivate), folder); };
    // The state folder first: the fallback runtime folder lies inside it.
    if (!stateFolder) {
        const QString folder = SingleInstance::stateFolderPath(environment);
        return stateError ? unusable(folder, stateError) : notPrivate(folder);
    }
    if (!runtimeFolder) {
        const QString folder = SingleInstance::fallbackRuntimeFolder(environment);
        return runtimeError ? unusable(folder, runtimeError) : notPrivate(folder);
    }
    switch (instance.refusal()) {
    case SingleInstance::Refusal::folderUnusable:
        return unusable(instance.refusalFolder(), instance.refusalError());
    case SingleInstance::Refusal::noPrivateFolder:
        return notPrivate(instance.refusalFolder());
    case SingleInstance::Refusal::anotherInstance:
    case SingleInstance::Refusal::none:
        break;
    }
    return {qs(copy.instanceRunningElsewhere), QString()};
}

} // namespace

int main(int argc, char** argv)
{
    using namespace korvel;
    // Answered before the window, the single-instance claim and the tunnel service's activation.
    if (const auto answered =
            platform::answerCommandLine({argv + (argc > 0 ? 1 : 0), std::size_t(argc > 1 ? argc - 1 : 0)}, commandLine))
        return *answered;
    platform::FontWarmup fonts;
    QApplication app(argc, argv);
    // The fonts of the interface's script are resolved beside the runtime's construction.
    fonts.applicationReady([script = currentFontScript()] { platform::prepareFonts(script); });
    QApplication::setApplicationName(QStringLiteral("korvelVPN"));
    QApplication::setDesktopFileName(QStringLiteral("com.korvel.vpn"));
    // Closing the window leaves the tray item and the connection running.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList arguments = QApplication::arguments().mid(1);
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    int runtimeError = 0;
    int stateError = 0;
    const auto runtimeFolder = SingleInstance::runtimeFolder(environment, ::getuid(), &runtimeError);
    const auto stateFolder = SingleInstance::stateFolder(environment, ::getuid(), &stateError);
    SingleInstance instance(SingleInstance::defaultName(), runtimeFolder, stateFolder);
    const SingleInstance::Claim claim =
        runtimeFolder && stateFolder ? instance.claim(arguments) : SingleInstance::Claim::refused;
    if (claim != SingleInstance::Claim::primary) {
        // The warm-up's thread may still be filling the font database, which the application object owns.
        fonts.finish();
        // A second runtime over the same keychain could make a second account; better not to start at all.
        if (claim == SingleInstance::Claim::refused) {
            const auto [why, detail] = refusalText(AppCopy::current(), instance, environment, runtimeFolder,
                                                   runtimeError, stateFolder, stateError);
            qCritical("korvelVPN: %s %s", qPrintable(why), qPrintable(detail));
            QMessageBox alert(QMessageBox::Critical, platform::qs(AppCopy::current().instanceRefusedTitle), why);
            alert.setInformativeText(detail);
            alert.exec();
        }
        return claim == SingleInstance::Claim::handedOver ? 0 : 1;
    }

    KorvelVPNApplication::Options options;
    options.initialTab = appTab::initialTabFromEnvironment();
    AppRuntime& runtime = AppRuntime::shared();
    // The interface's texts need no fonts: they are read while the warm-up may still be reading the configuration.
    (void)AppCopy::current();
    fonts.waitForConfiguration();
    KorvelVPNApplication shell(runtime, std::move(options));
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &shell, [&shell](const QStringList& handed) {
        shell.reopen();
        shell.handleArguments(handed);
    });
    shell.launch();
    fonts.finish();
    shell.handleArguments(arguments);
    return app.exec();
}
