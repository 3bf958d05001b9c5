#include "shared/models/VPNConnectionPreferences.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

VPNConnectionPreferences VPNConnectionPreferences::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    VPNConnectionPreferences out;
    out.autoConnect = r.required<bool>("autoConnect");
    out.killSwitch = r.required<bool>("killSwitch");
    out.dnsLeakProtection = r.required<bool>("dnsLeakProtection");
    out.restrictedNetworkBoost = r.required<bool>("restrictedNetworkBoost");
    out.trustedWiFi = r.required<bool>("trustedWiFi");
    out.trustedWiFiNames = r.required<std::vector<std::string>>("trustedWiFiNames");
    return out;
}

JsonValue VPNConnectionPreferences::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("autoConnect", autoConnect);
    w.set("killSwitch", killSwitch);
    w.set("dnsLeakProtection", dnsLeakProtection);
    w.set("restrictedNetworkBoost", restrictedNetworkBoost);
    w.set("trustedWiFi", trustedWiFi);
    w.set("trustedWiFiNames", trustedWiFiNames);
    return w.take();
}

const VPNConnectionPreferences& VPNConnectionPreferences::secureDefault()
{
    static const VPNConnectionPreferences value{true, true, true, true, false, {}};
    return value;
}

} // namespace korvel
