#include "app/shell/MenuBarPresentation.h"

#include "app/copy/AppLanguage.h"
#include "app/shell/ConnectionCommands.h"
#include "app/shell/MenuBarStatusText.h"
#include "platform/text/Text.h"

namespace korvel {
namespace {

using Kind = ConnectionState::Kind;

// Place names follow the interface language. The locations screen keeps the same table; fold the two together
// when it lands.
std::string cityName(VPNRegionCode code, AppLanguage language)
{
    struct Names {
        VPNRegionCode code;
        const char* chinese;
        const char* english;
        const char* japanese;
    };
    static constexpr Names names[] = {
        {VPNRegionCode::tokyo, "东京", "Tokyo", "東京"},
        {VPNRegionCode::singapore, "新加坡", "Singapore", "シンガポール"},
        {VPNRegionCode::losAngeles, "洛杉矶", "Los Angeles", "ロサンゼルス"},
        {VPNRegionCode::seattle, "西雅图", "Seattle", "シアトル"},
        {VPNRegionCode::frankfurt, "法兰克福", "Frankfurt", "フランクフルト"},
        {VPNRegionCode::london, "伦敦", "London", "ロンドン"},
        {VPNRegionCode::sydney, "悉尼", "Sydney", "シドニー"},
    };
    for (const auto& entry : names)
        if (entry.code == code)
            return language == AppLanguage::simplifiedChinese ? entry.chinese
                   : language == AppLanguage::japanese        ? entry.japanese
                                                              : entry.english;
    return std::string(rawValue(code));
}

std::string countryName(const std::string& countryCode, AppLanguage language)
{
    std::string upper = countryCode;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    const char* locale = language == AppLanguage::simplifiedChinese ? "zh_Hans"
                         : language == AppLanguage::japanese        ? "ja_JP"
                                                                    : "en_US";
    return text::regionDisplayName(upper, locale).value_or(upper);
}

} // namespace

std::string locationLine(const VPNRegion& region)
{
    const AppLanguage language = appLanguage::current();
    return cityName(region.id, language) + ", " + countryName(region.countryCode, language);
}

MenuBarPresentation menuBarPresentation(const CommandSnapshot& snapshot, const VPNRegion& regionShown,
                                        const AppCopy& copy)
{
    MenuBarPresentation out;
    const bool idle = snapshot.state.isIdle();
    out.statusText =
        snapshot.blocked && idle ? std::string(copy.connectionPreparingTitle) : menuBarStatusText(snapshot.state);
    out.statusColor = statusTint(snapshot.state, snapshot.blocked);
    out.locationLine = locationLine(regionShown);
    out.countryCode = regionShown.countryCode;
    switch (snapshot.state.kind) {
    case Kind::connected:
        out.primaryActionTitle = copy.disconnectNow;
        out.primaryActionEnabled = snapshot.canDisconnect;
        break;
    case Kind::connecting:
        out.primaryActionTitle = copy.connecting;
        out.primaryActionEnabled = snapshot.canConnect && !snapshot.blocked;
        break;
    case Kind::disconnecting:
        out.primaryActionTitle = copy.disconnecting;
        out.primaryActionEnabled = snapshot.canConnect && !snapshot.blocked;
        break;
    case Kind::paused:
    case Kind::error:
    case Kind::disconnected:
        if (snapshot.blocked) {
            out.primaryActionTitle = copy.connectionPreparingAction;
            out.primaryActionEnabled = false;
        } else {
            out.primaryActionTitle = copy.quickConnect;
            out.primaryActionEnabled = snapshot.canConnect;
        }
        break;
    }
    out.pauseEnabled = !snapshot.blocked && snapshot.canPause;
    return out;
}

std::array<WindowCommandItem, 6> windowCommandItems(const CommandSnapshot& snapshot, const AppCopy& copy)
{
    return {{
        {WindowCommand::openMainWindow, std::string(copy.openMainWindow), true},
        {WindowCommand::help, std::string(copy.supportTab), true},
        {WindowCommand::settings, std::string(copy.settingsTab), true},
        {WindowCommand::quickConnect, std::string(copy.quickConnect), !snapshot.blocked && snapshot.canConnect},
        {WindowCommand::disconnect, std::string(copy.disconnectNow), snapshot.canDisconnect},
        {WindowCommand::pauseFive, std::string(copy.pause5), !snapshot.blocked && snapshot.canPause},
    }};
}

} // namespace korvel
