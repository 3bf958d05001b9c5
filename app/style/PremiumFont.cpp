/*
 * Picks fonts for the interface language. The language is read anew on each call, so a font
 * already handed out doesn't follow a later change and has to be requested again.
 */
#include "app/style/PremiumFont.h"

#include "app/copy/AppLanguage.h"

namespace korvel {

platform::FontScript currentFontScript()
{
    return platform::fontScriptForLanguageTag(rawValue(appLanguage::current()));
}

QFont premiumFont(platform::TextStyle style)
{
    return platform::font(style, currentFontScript());
}

QFont premiumFont(platform::TextStyle style, platform::FontWeight weight)
{
    return platform::font(style, weight, currentFontScript());
}

QFont premiumMonospacedFont(platform::TextStyle style)
{
    return platform::monospacedFont(style, currentFontScript());
}

} // namespace korvel
