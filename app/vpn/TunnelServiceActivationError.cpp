#include "app/vpn/TunnelServiceActivationError.h"

#include "app/copy/AppLanguage.h"

namespace korvel {
namespace {

std::string failedText(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return "VPN 扩展未能启用。请将科维VPN放入“应用程序”，并在系统设置中允许其网络扩展，然后重试。";
    case AppLanguage::japanese:
        return "VPN 拡張機能を有効にできませんでした。korvelVPN をアプリケーションフォルダに移動し、"
               "システム設定でネットワーク拡張機能を許可してから再試行してください。";
    case AppLanguage::english:
        break;
    }
    return "The VPN extension could not be enabled. Move korvelVPN to Applications, allow its network extension in "
           "System Settings, then try again.";
}

std::string restartRequiredText(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return "请重新启动 Mac，以完成 VPN 扩展更新。";
    case AppLanguage::japanese:
        return "VPN 拡張機能の更新を完了するには Mac を再起動してください。";
    case AppLanguage::english:
        break;
    }
    return "Restart your Mac to finish updating the VPN extension.";
}

} // namespace

std::string TunnelServiceActivationError::errorDescription() const
{
    if (description_)
        return *description_;
    const auto language = appLanguage::current();
    return case_ == Case::restartRequired ? restartRequiredText(language) : failedText(language);
}

} // namespace korvel
