#include "extension/verification/TunnelProfileReader.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelConfigurationError.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace korvel {

namespace {

std::optional<Bytes> nonZeroKey(const std::string& base64)
{
    auto bytes = text::base64Decode(base64);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    if (std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return bytes;
}

} // namespace

TunnelConfiguration loadTunnelConfiguration(const TunnelProtocolConfiguration* protocol)
{
    const std::string* text = TunnelProtocolConfiguration::providerText(protocol, "tunnelConfig");
    if (!text)
        throw TunnelConfigurationError(TunnelConfigurationError::Case::missingConfiguration);
    const auto data = text::base64Decode(*text);
    if (!data)
        throw TunnelConfigurationError(TunnelConfigurationError::Case::missingConfiguration);
    return decodeJson<TunnelConfiguration>(*data);
}

std::string reviewSafeClientPublicKey(const TunnelProtocolConfiguration* protocol)
{
    const std::string* text = TunnelProtocolConfiguration::providerText(protocol, "reviewSafeClientPublicKey");
    if (!text || !nonZeroKey(*text)) {
        throw TunnelConfigurationError(TunnelConfigurationError::Case::invalidReviewSafeClientPublicKey);
    }
    return *text;
}

void verifyLocalIdentityBinding(const TunnelConfiguration& configuration, const std::string& clientPublicKeyBase64)
{
    const auto key = nonZeroKey(clientPublicKeyBase64);
    if (!key)
        throw TunnelCoreError::runtimePolicyRejected("invalid local identity");
    if (crypto::sha256Hex(*key) != configuration.dataPlanePolicy.primary.clientIdentitySha256) {
        throw TunnelCoreError::runtimePolicyRejected("local identity binding mismatch");
    }
}

VPNConnectionPreferences connectionPreferences(const TunnelProtocolConfiguration* protocol)
{
    const std::string* text = TunnelProtocolConfiguration::providerText(protocol, "connectionPreferences");
    if (!text)
        return VPNConnectionPreferences::secureDefault();
    const auto data = text::base64Decode(*text);
    if (!data)
        return VPNConnectionPreferences::secureDefault();
    try {
        return decodeJson<VPNConnectionPreferences>(*data);
    } catch (const std::exception&) {
        return VPNConnectionPreferences::secureDefault();
    }
}

bool allowsMockTunnelCore(const platform::Bundle& bundle)
{
#if defined(KORVEL_ALLOW_MOCK_CORE) && KORVEL_ALLOW_MOCK_CORE
    const JsonValue& info = bundle.infoDictionary();
    if (!info.is_object())
        return false;
    const auto it = info.find("KorvelAllowMockTunnelCore");
    if (it == info.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string()) {
        const std::string value =
            text::lowercased(text::trimmingWhitespaceAndNewlines(it->get_ref<const std::string&>()));
        return value == "1" || value == "true" || value == "yes";
    }
    return false;
#else
    (void)bundle;
    return false;
#endif
}

} // namespace korvel
