#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/observable/ObservableObject.h"

#include <string>
#include <vector>

namespace korvel {

// The interface language chosen in this process. Views read `selection` only to be drawn again after a change;
// the texts themselves follow appLanguage::current(), which reads the defaults, so a change is written there
// before observers hear of it.
class AppLanguageStore : public ObservableObject {
    Q_OBJECT
public:
    AppLanguageStore(platform::UserDefaults& defaults, const std::vector<std::string>& preferredLanguages,
                     QObject* parent = nullptr);

    AppLanguage selection() const { return selection_.get(); }
    // Writes the defaults, then publishes; choosing the language in force does nothing.
    void setSelection(AppLanguage language);

    platform::UserDefaults& defaults() const { return defaults_; }

private:
    Published<AppLanguage> selection_;
    platform::UserDefaults& defaults_;
};

} // namespace korvel
