#include "shared/tunnel/KillSwitchPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

KillSwitchPolicy KillSwitchPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    KillSwitchPolicy out;
    out.mode = r.required<std::string>("mode");
    out.allowLocalNetwork = r.required<bool>("allowLocalNetwork");
    return out;
}

JsonValue KillSwitchPolicy::encode() const
{
    modelcoding::ObjectWriter w(2);
    w.set("mode", mode);
    w.set("allowLocalNetwork", allowLocalNetwork);
    return w.take();
}

} // namespace korvel
