#include "shared/models/VPNConnectionPreferences.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of VPNConnectionPreferences, each named once.
constexpr auto vPNConnectionPreferencesMembers = std::tuple{
    modelcoding::required("autoConnect", &VPNConnectionPreferences::autoConnect),
    modelcoding::required("killSwitch", &VPNConnectionPreferences::killSwitch),
    modelcoding::required("dnsLeakProtection", &VPNConnectionPreferences::dnsLeakProtection),
    modelcoding::required("restrictedNetworkBoost", &VPNConnectionPreferences::restrictedNetworkBoost),
    modelcoding::required("trustedWiFi", &VPNConnectionPreferences::trustedWiFi),
    modelcoding::required("trustedWiFiNames", &VPNConnectionPreferences::trustedWiFiNames),
};

VPNConnectionPreferences VPNConnectionPreferences::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<VPNConnectionPreferences>(json, vPNConnectionPreferencesMembers);
}

JsonValue VPNConnectionPreferences::encode() const
{
    return modelcoding::encodeRecord(*this, vPNConnectionPreferencesMembers);
}

const VPNConnectionPreferences& VPNConnectionPreferences::secureDefault()
{
    static const VPNConnectionPreferences value{true, true, true, true, false, {}};
    return value;
}

} // namespace korvel
