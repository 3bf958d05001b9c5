#include "extension/verification/TunnelProtocolConfiguration.h"

namespace korvel {

const std::string* TunnelProtocolConfiguration::providerText(const TunnelProtocolConfiguration* protocol,
                                                             const char* key)
{
    if (!protocol || protocol->kind != Kind::tunnelProvider || !protocol->providerConfiguration)
        return nullptr;
    const JsonValue& configuration = *protocol->providerConfiguration;
    if (!configuration.is_object() || configuration.empty())
        return nullptr;
    const auto it = configuration.find(key);
    if (it == configuration.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

} // namespace korvel
