#pragma once

#include "app/views/settings/SettingsContent.h"
#include "app/views/settings/SettingsModel.h"
#include "platform/ui/Sheet.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace korvel {

// The settings tab: the settings content over the screen's own state (SettingsModel), the store and the
// controller. A change refreshes the content's inputs in place, so the open page stays open. Main thread.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(std::shared_ptr<SettingsBackend> backend, SettingsContent::Panels panels, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsModel& model() { return model_; }
    SettingsContent& content() const { return *content_; }
    // The deletion confirmation sheet while it is shown.
    platform::Sheet* deleteAccountSheet() const { return sheet_; }

    // The content's inputs for the model's state now.
    SettingsContent::Inputs inputs();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Coalesces the model's changes into one refresh per turn of the event loop.
    void scheduleRefresh();
    void refresh();

    // What the content showed last; a store change that leaves it alone rebuilds nothing, so the panels the
    // pages embed keep their own state.
    struct Shown {
        SettingsScreenValues values;
        std::vector<std::string> names;
        std::optional<std::string> status;
        std::string draft;
        bool autoConnect = false;
        bool restrictedNetworkBoost = false;
        bool trustedWiFi = false;
        bool canDeleteAccount = false;
        std::string language;
        bool operator==(const Shown&) const = default;
    };
    Shown shown();

    SettingsModel model_;
    std::optional<Shown> lastShown_;
    SettingsContent* content_ = nullptr;
    QPointer<platform::Sheet> sheet_;
    bool refreshQueued_ = false;
};

} // namespace korvel
