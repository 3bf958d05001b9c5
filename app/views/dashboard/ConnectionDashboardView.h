#pragma once

#include "app/copy/AppLanguage.h"
#include "app/views/dashboard/ConnectionDashboardActions.h"
#include "app/views/dashboard/ConnectionHeroView.h"
#include "platform/ui/Sheet.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

class ConnectionLowerStage;
class ForeignBlockingNoticeView;
class PremiumButton;

// What the host (the main window) does for the dashboard; each returns at once.
struct ConnectionDashboardHostActions {
    std::function<void()> onLocationRequested;      // show the locations tab
    std::function<void()> onSupportRequested;       // show the support tab
    std::function<void()> onBootstrapRetry;         // run the start-up bootstrap again
    std::function<void()> onConnectionCatalogRetry; // fetch the region catalogue again
};

// The screen of the main window's connect tab: another user's profile that blocks the network, the hero, the
// notices (an unusable exit, help after a failure, the data-use card) and the lower stage in a centred column,
// the data-use disclosure that guards the first connection and the region picker. It owns nothing but its two
// sheet flags; everything shown follows from the backend's state.
class ConnectionDashboardView : public QWidget {
    Q_OBJECT
public:
    // The privacy notice under the hero; by default the compact data-use card.
    using PrivacyNoticeFactory = std::function<QWidget*(const AppCopy& copy, bool showNoLogClaims)>;

    ConnectionDashboardView(std::shared_ptr<ConnectionDashboardBackend> backend, ConnectionDashboardHostActions host,
                            PrivacyNoticeFactory privacyNotice = {}, QWidget* parent = nullptr);
    ~ConnectionDashboardView() override;

    // The window title: the product's name in the language (AppCopy::productName).
    static std::string navigationTitle(AppLanguage language);
    // The notice for an unusable dedicated or private exit, fixed per language.
    static std::string egressUnavailableText(AppLanguage language);
    static bool showsEgressNotice(const ConnectionDashboardInputs& inputs);
    static bool showsSupportButton(const ConnectionDashboardInputs& inputs);
    static bool showsPrivacyNotice(const ConnectionDashboardInputs& inputs);
    // The privacy notice states the no-log claims unless they are withheld or unknown.
    static bool privacyNoticeShowsNoLogClaims(const ConnectionDashboardInputs& inputs);
    // The hero's values for the current state and language.
    static ConnectionHeroInputs heroInputs(const ConnectionDashboardInputs& inputs);

    // The routines behind the controls.
    void presentRegionPicker();
    void performPrimaryAction(bool disclosureAccepted);
    void acceptDataUseDisclosure();

    // The region picker's content is the locations screen in picker mode, made by whoever owns that screen; it
    // gets the action that closes the picker. Without a factory the location control opens the locations tab.
    using RegionPickerFactory = std::function<QWidget*(std::function<void()> dismiss)>;
    void setRegionPickerFactory(RegionPickerFactory factory) { regionPickerFactory_ = std::move(factory); }
    void setPrivacyNoticeFactory(PrivacyNoticeFactory factory);

    bool showingDataUseDisclosure() const { return showingDataUseDisclosure_; }
    bool showingRegionPicker() const { return showingRegionPicker_; }
    platform::Sheet* dataUseSheet() const { return dataUseSheet_; }
    platform::Sheet* regionPickerSheet() const { return regionPickerSheet_; }

    ConnectionHeroView* hero() const { return hero_; }
    // Each item while it is shown, else null.
    ForeignBlockingNoticeView* foreignBlockingNotice() const;
    QWidget* egressNotice() const;
    PremiumButton* supportButton() const;
    QWidget* privacyNotice() const;
    ConnectionLowerStage* lowerStage() const;

    // Sets the items from the backend's state now (changes are otherwise applied once per loop turn).
    void refresh();

private:
    void scheduleRefresh();
    // What the backend gives, with a pressed connect shown as under way.
    ConnectionDashboardInputs shownInputs();

    std::shared_ptr<ConnectionDashboardBackend> backend_;
    ConnectionDashboardHostActions host_;
    RegionPickerFactory regionPickerFactory_;
    PrivacyNoticeFactory privacyNoticeFactory_;
    bool showingDataUseDisclosure_ = false;
    bool showingRegionPicker_ = false;
    // A connect pressed that the controller has not started yet: shown as connecting.
    bool connectPressed_ = false;
    QPointer<platform::Sheet> dataUseSheet_;
    QPointer<platform::Sheet> regionPickerSheet_;
    bool refreshPending_ = false;

    QScrollArea* canvas_;
    QVBoxLayout* stack_;
    ConnectionHeroView* hero_;
    ForeignBlockingNoticeView* foreignBlocking_;
    QAbstractButton* egressNotice_;
    PremiumButton* support_;
    QWidget* privacyNotice_;
    // The factory's read-only notice inside `privacyNotice_`, made anew for another language or claim.
    QWidget* privacyNoticeContent_ = nullptr;
    ConnectionLowerStage* lowerStage_;
    // The language and claim the notice's content was made for.
    std::string shownLanguage_;
    bool shownNoLogClaims_ = false;
    bool privacyNoticeStale_ = true;
};

} // namespace korvel
