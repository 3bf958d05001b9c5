#include "app/shell/TrayStatusText.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "platform/text/Text.h"

namespace korvel {

std::string trayStatusText(const ConnectionState& state)
{
    const AppLanguage language = appLanguage::current();
    const AppCopy& copy = AppCopy::forLanguage(language);
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
    case Kind::disconnected:
        return std::string(copy.ready);
    case Kind::connecting:
        return std::string(copy.connecting);
    case Kind::connected:
        return std::string(copy.protectedState);
    case Kind::disconnecting:
        return std::string(copy.disconnecting);
    case Kind::error:
        return std::string(copy.connectionNeedsAttention);
    case Kind::paused:
        break;
    }
    // The same ASCII space follows the label in every language.
    return std::string(copy.pausedUntil) + " " + text::shortTime(state.pausedUntil, rawValue(language));
}

} // namespace korvel
