#include "app/shell/KorvelVPNApplication.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/copy/AppLanguageStore.h"
#include "app/referral/PendingReferral.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/RootTabContent.h"
#include "app/shell/RootView.h"
#include "app/shell/TunnelServiceActivation.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/referral/ReferralCenterView.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/process/NotificationCenter.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SvgArtwork.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TrayMark.h"
#include "platform/ui/WindowManagerState.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace korvel {
namespace {

// Draws an icon at the size asked for, when it is asked for: the window, tray and menu icons are rarely drawn,
// and drawing every size up front cost the first frame.
class LazyIconEngine final : public QIconEngine {
public:
    using Draw = std::function<void(QPainter&, const QRectF&)>;
    explicit LazyIconEngine(std::shared_ptr<const Draw> draw) : draw_(std::move(draw)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        painter->setRenderHint(QPainter::Antialiasing);
        (*draw_)(*painter, QRectF(rect));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int side : {16, 22, 24, 32, 48, 64, 128})
            sizes.append(QSize(side, side));
        return sizes;
    }
    QIconEngine* clone() const override { return new LazyIconEngine(draw_); }

private:
    std::shared_ptr<const Draw> draw_;
};

QIcon markIcon(const char* file)
{
    // The rail's mark parses the same file ahead of the window's first frame.
    auto renderer = platform::SvgArtwork::renderer(platform::Bundle::main().resourcesDirectory() / "brand" / file);
    if (!renderer->isValid())
        return {};
    return QIcon(new LazyIconEngine(std::make_shared<const LazyIconEngine::Draw>(
        [renderer](QPainter& painter, const QRectF& rect) { renderer->render(&painter, rect); })));
}

// The desktop's style, except for the menu bar's overflow button: the style draws that from image files, and
// the image readers it loads for them (and for nothing else in the application) cost the window's first frame.
class ShellStyle final : public QProxyStyle {
public:
    explicit ShellStyle(const QString& base) : QProxyStyle(base) {}

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const override
    {
        if (icon != SP_ToolBarHorizontalExtensionButton)
            return QProxyStyle::standardIcon(icon, option, widget);
        return QIcon(
            new LazyIconEngine(std::make_shared<const LazyIconEngine::Draw>([](QPainter& painter, const QRectF& rect) {
                const int side = int(std::min(rect.width(), rect.height()));
                painter.drawPixmap(rect.topLeft(), platform::SymbolImage::pixmap(
                                                       "chevron.right", side, PremiumPalette::ink.qColor(),
                                                       painter.device() ? painter.device()->devicePixelRatioF() : 1));
            })));
    }
};

// The activation again from its failure's sheet. A failure again closes the sheet for one with that failure's
// own text.
Task<bool> retryActivation(std::function<Task<void>()> activate, QPointer<KorvelVPNApplication> application)
{
    std::string failure;
    try {
        auto activating = activate();
        co_await activating;
        if (application)
            application->serviceSetUp();
        co_return true;
    } catch (const KorvelError& error) {
        failure = error.errorDescription();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (application)
        QTimer::singleShot(0, application, [application, failure] {
            if (application)
                application->presentActivationFailure(failure);
        });
    co_return true;
}

void useShellStyle()
{
    if (!dynamic_cast<ShellStyle*>(QApplication::style()))
        QApplication::setStyle(new ShellStyle(QApplication::style()->name()));
    platform::clickFocusedButtonsOnEnter();
}

} // namespace

MainWindow::MainWindow(ScenePhase& phase, QWidget* parent) : QMainWindow(parent), phase_(phase)
{
    setObjectName(QStringLiteral("main"));
    fitSizeLimits();
}

void MainWindow::fitSizeLimits()
{
    // The limits are the content's; a menu bar drawn in the window comes on top of them.
    const int bar = menuWidget() && !menuBar()->isNativeMenuBar() ? menuBar()->sizeHint().height() : 0;
    if (!isVisible())
        resize(defaultContentSize.width(), defaultContentSize.height() + bar);
    setMinimumHeight(minimumContentHeight + bar);
    setMaximumSize(maximumContentSize.width(), maximumContentSize.height() + bar);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The application and its tray item stay; the window comes back with the same state. Without a tray the
    // application ends instead: the tunnel is the tunnel host's and stays as it is, as after Quit.
    event->ignore();
    hide();
    if (endOnClose_)
        endOnClose_();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    report();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    report();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        report();
    else if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        phase_.reportMainWindowDeactivated();
}

void MainWindow::report()
{
    phase_.setMainWindow(isVisible(), isMinimized());
}

TrayPanel::TrayPanel(TrayCommands& commands, ScenePhase& phase, QWidget* parent)
    // A window of its own, not a popup: a popup is left out of the accessibility tree and takes the press that
    // would reach the tray item (a double click on it only closed the panel again).
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      commands_(commands), phase_(phase)
{
    setObjectName(QStringLiteral("menu-bar-extra"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is made when the panel first opens, not at start, where building it delayed the main window's
    // first frame.
}

void TrayPanel::refresh()
{
    // The panel's values are computed anew from the state read now and set on the widgets it has, so the focus
    // stays where it was.
    if (view_) {
        view_->setContent(AppCopy::current(), commands_.presentation());
    } else {
        view_ = commands_.makeView(this);
        layout()->addWidget(view_);
    }
    // The layouts take the new texts' sizes first (they would on the next loop turn), so the panel's size is the
    // new content's, not the one before.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    adjustSize();
}

void TrayPanel::popUp(const QPoint& near)
{
    refresh();
    QPoint origin = near;
    if (QScreen* screen = QGuiApplication::screenAt(near)) {
        const QRect area = screen->availableGeometry();
        origin.setX(std::clamp(origin.x(), area.left(), area.right() - width()));
        origin.setY(std::clamp(origin.y(), area.top(), area.bottom() - height()));
    }
    move(origin);
    show();
    raise();
    activateWindow();
}

void TrayPanel::showEvent(QShowEvent* event)
{
    activeSinceShown_ = false;
    QWidget::showEvent(event);
    phase_.setPanelOpen(true);
}

void TrayPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    phase_.setPanelOpen(false);
}

bool TrayPanel::event(QEvent* event)
{
    // As a popup does: it closes when another window takes the focus, once it has had it since it was shown (a
    // late report of the focus leaving it before would close it at once).
    if (event->type() == QEvent::WindowActivate)
        activeSinceShown_ = true;
    else if (event->type() == QEvent::WindowDeactivate && isVisible() && activeSinceShown_)
        hide();
    return QWidget::event(event);
}

void TrayPanel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

std::string KorvelVPNApplication::sceneTitle()
{
    return std::string(AppCopy::current().productName);
}

KorvelVPNApplication::KorvelVPNApplication(AppRuntime& runtime, Options options, QObject* parent)
    : QObject(parent), runtime_(runtime), options_(std::move(options))
{
    CommandEnvironment environment;
    environment.openMainWindow = [this] { openMainWindow(); };
    environment.bringToFront = [this] { bringToFront(); };
    environment.terminate = [this] { quit(); };
    environment.presentDataUseDisclosure = [this] { root_->presentDataUseDisclosure(); };
    trayCommands_ = std::make_unique<TrayCommands>(runtime_.store(), runtime_.vpn(), environment);
    windowCommands_ = std::make_unique<WindowCommands>(runtime_.store(), runtime_.vpn(), environment);

    useShellStyle();
    window_ = new MainWindow(scenePhase_);
    // Closed to the tray after a restore, it comes back at the size it was left, whichever the window manager.
    platform::followWindowManagerState(*window_);
    RootView::Services services{runtime_.store(),
                                runtime_.shellVPN(),
                                runtime_.vpn(),
                                runtime_.language(),
                                *runtime_.parts().networkPathObserver,
                                scenePhase_,
                                [](const platform::URL& url) { return korvel::capturePendingReferral(url); },
                                [this]() -> QWidget* {
                                    if (KorvelVPNStore* store = runtime_.store().applicationStore())
                                        return referralSheetContent(new ReferralCenterView(*store));
                                    return referralPlaceholder();
                                }};
    auto* content = new QWidget(window_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    serviceLine_ = premiumLabel(std::string(AppCopy::current().tunnelServiceSetUpPending),
                                premiumFont(platform::TextStyle::footnote), PremiumPalette::ink, content);
    serviceLine_->setObjectName(QStringLiteral("service-set-up-line"));
    serviceLine_->setContentsMargins(16, 8, 16, 8);
    serviceLine_->setAutoFillBackground(true);
    QPalette linePalette = serviceLine_->palette();
    linePalette.setColor(QPalette::Window, PremiumPalette::brandWash.qColor());
    serviceLine_->setPalette(linePalette);
    serviceLine_->hide();
    column->addWidget(serviceLine_);
    // Told by the folders, not asked for on a timer: removing the package deletes the unit file from one of them.
    if (serviceUnitInstalled()) {
        auto* unitFolders = new QFileSystemWatcher(this);
        for (const auto& folder : runtime_.parts().tunnelServiceUnitFolders) {
            std::error_code error;
            if (std::filesystem::is_directory(folder, error))
                unitFolders->addPath(QString::fromStdString(folder.string()));
        }
        connect(unitFolders, &QFileSystemWatcher::directoryChanged, this, [this] {
            serviceRemoved_ = !serviceUnitInstalled();
            showServiceLine();
        });
    }
    root_ = new RootView(std::move(services), options_.initialTab, content);
    column->addWidget(root_, 1);
    window_->setCentralWidget(content);

    // The window menu: the six commands, then Quit, as the platform's application menu offers it.
    windowMenu_ = window_->menuBar()->addMenu(QString());
    connect(windowMenu_, &QMenu::aboutToShow, this, [this] { fillWindowMenu(); });
    fillWindowMenu();

    panel_ = new TrayPanel(*trayCommands_, scenePhase_);
    const auto panelChanged = [this] {
        if (panel_ && panel_->isVisible())
            QTimer::singleShot(0, panel_, [panel = panel_] {
                if (panel && panel->isVisible())
                    panel->refresh();
            });
    };
    // Some tray hosts never announce that they show the context menu, so it is kept current on every change
    // (a stale primary action would disconnect a connected tunnel), once per loop turn.
    trayMenu_ = new QMenu;
    connect(trayMenu_, &QMenu::aboutToShow, this, [this] { fillTrayMenu(); });
    fillTrayMenu();
    const auto menuChanged = [this] {
        if (trayMenuRefillPending_)
            return;
        trayMenuRefillPending_ = true;
        QTimer::singleShot(0, this, [this] {
            trayMenuRefillPending_ = false;
            fillTrayMenu();
        });
    };
    const auto changed = [panelChanged, menuChanged] {
        panelChanged();
        menuChanged();
    };
    // A connected tunnel went through the host, so the service is set up whichever activation did it.
    connect(&runtime_.vpn(), &ObservableObject::didChange, this, [this] {
        if (runtime_.vpn().state() == ConnectionState::connected())
            setServiceSetUpPending(false);
    });
    connect(&runtime_.store().changes(), &ObservableObject::didChange, this, changed);
    connect(&runtime_.vpn(), &ObservableObject::didChange, this, changed);
    connect(&runtime_.language(), &ObservableObject::didChange, this, [this, changed] {
        retitle();
        changed();
    });

    if (options_.useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        // The drawn mark, outlined, reads on any panel.
        const QString mark = QString::fromStdString(
            (platform::Bundle::main().resourcesDirectory() / "brand" / "KorvelTrayMark.svg").string());
        tray_ = new QSystemTrayIcon(platform::trayIcon(mark), this);
        tray_->setContextMenu(trayMenu_);
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) { trayItemActivated(reason); });
        tray_->show();
    } else {
        window_->setCloseEndsApplication([this] { quit(); });
    }
    retitle();
    QCoreApplication::instance()->installEventFilter(this);
}

bool KorvelVPNApplication::ownsWindowOf(const QWidget& widget) const
{
    // A sheet, menu or popup names the window it belongs to as its parent.
    for (const QWidget* window = widget.window(); window; window = window->parentWidget())
        if (window == window_ || window == panel_ || window == trayMenu_)
            return true;
    return false;
}

bool KorvelVPNApplication::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool quitKeys =
        key->matches(QKeySequence::Quit) || (key->key() == Qt::Key_Q && key->modifiers() == Qt::ControlModifier);
    if (!quitKeys || !ownsWindowOf(*static_cast<QWidget*>(watched)))
        return false;
    quit();
    return true;
}

void KorvelVPNApplication::trayItemActivated(QSystemTrayIcon::ActivationReason reason)
{
    // An X tray item (it has a place on the screen) reports double clicks itself; a status-notifier host reports
    // each click of a double click as an activation of its own.
    const bool hostPairsClicks = tray_ && tray_->geometry().isValid();
    if (reason == QSystemTrayIcon::Trigger && !hostPairsClicks) {
        const Duration now = Clocks::shared().uptime();
        const bool second =
            lastTrayClick_ && now - *lastTrayClick_ <= std::chrono::milliseconds(QApplication::doubleClickInterval());
        lastTrayClick_ = now;
        if (second)
            reason = QSystemTrayIcon::DoubleClick;
    }
    if (reason == QSystemTrayIcon::DoubleClick) {
        // The click before it opened the panel.
        lastTrayClick_.reset();
        panel_->hide();
        reopen();
        return;
    }
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // A click on the item while the panel is open closes it, as a click beside a menu does.
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    panel_->popUp(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
}

KorvelVPNApplication::~KorvelVPNApplication()
{
    delete panel_;
    delete trayMenu_;
    delete window_;
}

void KorvelVPNApplication::retitle()
{
    const QString title = platform::qs(sceneTitle());
    // The window's and the panel's locale follow the chosen language.
    const QLocale locale(platform::qs(rawValue(runtime_.language().selection())));
    window_->setLocale(locale);
    panel_->setLocale(locale);
    window_->setWindowTitle(title);
    showServiceLine();
    window_->setWindowIcon(markIcon("KorvelBrandMark.svg"));
    windowMenu_->setTitle(title);
    // The menu bar's height follows its title.
    window_->fitSizeLimits();
    if (tray_)
        tray_->setToolTip(title);
}

void KorvelVPNApplication::fillWindowMenu()
{
    windowMenu_->clear();
    for (const auto& item : windowCommands_->items()) {
        QAction* action = windowMenu_->addAction(platform::qs(item.title));
        action->setEnabled(item.enabled);
        action->setObjectName(QStringLiteral("window-command-%1").arg(int(item.command)));
        connect(action, &QAction::triggered, this,
                [this, command = item.command] { windowCommands_->trigger(command); });
    }
    windowMenu_->addSeparator();
    QAction* quit = windowMenu_->addAction(platform::qs(AppCopy::current().quitApp));
    quit->setShortcut(QKeySequence::Quit);
    quit->setObjectName(QStringLiteral("window-command-quit"));
    connect(quit, &QAction::triggered, this, [this] { this->quit(); });
}

void KorvelVPNApplication::fillTrayMenu()
{
    // The context menu offers what the panel offers.
    trayMenu_->clear();
    const AppCopy& copy = AppCopy::current();
    const TrayPresentation p = trayCommands_->presentation();
    const auto actions = trayCommands_->actions();
    const auto add = [this](std::string_view title, bool enabled, std::function<void()> run) {
        QAction* action = trayMenu_->addAction(platform::qs(title));
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [run] {
            if (run)
                run();
        });
    };
    QAction* status = trayMenu_->addAction(platform::qs(p.statusText));
    status->setEnabled(false);
    add(copy.openMainWindow, true, actions.openMainWindow);
    add(p.primaryActionTitle, p.primaryActionEnabled, actions.primaryAction);
    trayMenu_->addSeparator();
    add(copy.supportTab, true, actions.openSupportWindow);
    add(copy.settingsTab, true, actions.openSettingsWindow);
    add(copy.pause5, p.pauseEnabled, actions.pauseFive);
    add(copy.pause30, p.pauseEnabled, actions.pauseThirty);
    add(copy.diagnostics, true, actions.diagnosticsAction);
    trayMenu_->addSeparator();
    add(copy.quitApp, true, actions.quitApp);
}

void KorvelVPNApplication::quit()
{
    panel_->hide();
    trayMenu_->hide();
    if (options_.terminate) {
        options_.terminate();
        return;
    }
    // Not QCoreApplication::quit(): that first asks every window to close, and the main window (hidden beside a
    // tray item) or a sheet that may not be dismissed now refuses, which cancels the quit.
    QCoreApplication::exit(0);
}

void KorvelVPNApplication::launch()
{
    openMainWindow();
    QTimer::singleShot(0, this, [this] { bringToFront(); });
    root_->start();
    // Once the start-up is under way: the account and the catalogue never wait for the administrator prompt,
    // and its failure is told in the open window.
    if (auto activate = runtime_.parts().activateTunnelHost) {
        auto present = options_.showAlert;
        if (!present)
            present = [this](const std::string&, const std::string& text) { presentActivationFailure(text); };
        // An activation that is already done ends before the window is drawn, so the line never flashes.
        setServiceSetUpPending(true);
        auto tracked = [activate, self = QPointer<KorvelVPNApplication>(this)]() -> Task<void> {
            auto activating = activate();
            co_await activating;
            if (self)
                self->serviceSetUp();
        };
        TunnelServiceActivation::activateAtLaunch(std::move(tracked), std::move(present));
    }
}

void KorvelVPNApplication::serviceSetUp()
{
    setServiceSetUpPending(false);
    root_->refreshInstalledTunnel();
}

void KorvelVPNApplication::setServiceSetUpPending(bool pending)
{
    serviceSetUpPending_ = pending;
    showServiceLine();
}

void KorvelVPNApplication::showServiceLine()
{
    const AppCopy& copy = AppCopy::current();
    serviceLine_->setText(
        platform::qs(serviceRemoved_ ? copy.tunnelServiceNotInstalled : copy.tunnelServiceSetUpPending));
    serviceLine_->setVisible(serviceRemoved_ || serviceSetUpPending_);
}

bool KorvelVPNApplication::serviceUnitInstalled() const
{
    for (const auto& folder : runtime_.parts().tunnelServiceUnitFolders) {
        std::error_code error;
        if (std::filesystem::exists(folder / TunnelServiceActivation::unitName, error))
            return true;
    }
    return false;
}

void KorvelVPNApplication::presentActivationFailure(const std::string& text)
{
    if (activationSheet_)
        activationSheet_->dismiss();
    const AppCopy& copy = AppCopy::current();
    PremiumConfirmationSheetInputs inputs;
    inputs.title = std::string(copy.tunnelServiceNotSetUp);
    inputs.message = text;
    inputs.confirmTitle = std::string(copy.retryAction);
    inputs.cancelTitle = std::string(copy.dataUseNotNow);
    inputs.confirmAction = [activate = runtime_.parts().activateTunnelHost,
                            self = QPointer<KorvelVPNApplication>(this)] { return retryActivation(activate, self); };
    // The reason comes from the service as it is; the rest follows the language.
    inputs.retranslate = [](PremiumConfirmationSheetInputs& texts) {
        const AppCopy& now = AppCopy::current();
        texts.title = std::string(now.tunnelServiceNotSetUp);
        texts.confirmTitle = std::string(now.retryAction);
        texts.cancelTitle = std::string(now.dataUseNotNow);
    };
    activationSheet_ = PremiumConfirmationSheetView::present(AppSheet::activationFailure, window_, std::move(inputs));
}

void KorvelVPNApplication::openMainWindow()
{
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
}

void KorvelVPNApplication::bringToFront()
{
    window_->raise();
    window_->activateWindow();
}

void KorvelVPNApplication::reopen()
{
    openMainWindow();
    bringToFront();
}

void KorvelVPNApplication::handleArguments(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("--tab="))) {
            const QString name = argument.mid(6);
            if (fromRawValue<AppTab>(name.toStdString())) {
                openMainWindow();
                bringToFront();
                platform::NotificationCenter::defaultCenter().post(appTab::openTabNotification, name);
            }
            continue;
        }
        if (const auto url = platform::URL::parse(argument.toStdString()); url && url->scheme() == "https") {
            openMainWindow();
            bringToFront();
            root_->openLink(*url);
        }
    }
}

} // namespace korvel
