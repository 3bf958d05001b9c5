#include "app/copy/AppLanguageStore.h"

namespace korvel {

AppLanguageStore::AppLanguageStore(platform::UserDefaults& defaults, const std::vector<std::string>& preferredLanguages,
                                   QObject* parent)
    : ObservableObject(parent),
      selection_(this, "selection",
                 appLanguage::resolve(defaults.string(preferences::appLanguage.key), preferredLanguages)),
      defaults_(defaults)
{
    // Written on every start so the language stays fixed once resolved, even if the system's languages change.
    defaults_.set(preferences::appLanguage.key, std::string(rawValue(selection_.get())));
}

void AppLanguageStore::setSelection(AppLanguage language)
{
    if (language == selection_.get())
        return;
    defaults_.set(preferences::appLanguage.key, std::string(rawValue(language)));
    selection_ = language;
}

} // namespace korvel
