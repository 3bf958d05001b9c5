/*
 * Looks up one text entry of a provider configuration without copying it.
 */
#include "platform/vpn/TunnelProviderProtocol.h"

namespace korvel::platform {

const std::string* TunnelProviderProtocol::providerText(const std::string& key) const
{
    if (!providerConfiguration || !providerConfiguration->is_object())
        return nullptr;
    auto it = providerConfiguration->find(key);
    if (it == providerConfiguration->end() || !it->is_string())
        return nullptr;
    // Points into providerConfiguration, so it lasts only until that entry changes.
    return &it->get_ref<const std::string&>();
}

} // namespace korvel::platform
