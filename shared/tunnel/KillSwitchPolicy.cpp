/*
 * Reads and writes the kill-switch policy through one member table used in both directions.
 */
#include "shared/tunnel/KillSwitchPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of KillSwitchPolicy, each named once.
constexpr auto killSwitchPolicyMembers = std::tuple{
    modelcoding::required("mode", &KillSwitchPolicy::mode),
    modelcoding::required("allowLocalNetwork", &KillSwitchPolicy::allowLocalNetwork),
};

KillSwitchPolicy KillSwitchPolicy::decode(const JsonValue& json)
{
    // Both keys are listed as required, so the struct's false for allowLocalNetwork is not meant
    // to cover an absent key.
    return modelcoding::decodeRecord<KillSwitchPolicy>(json, killSwitchPolicyMembers);
}

JsonValue KillSwitchPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, killSwitchPolicyMembers);
}

} // namespace korvel
