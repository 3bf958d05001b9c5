/*
 * Converts the tunnel start material to and from a JSON object with two members, a nested lease
 * record and the base64 key. Both directions use the same date strategy, so what is written here
 * can be read back.
 */
#include "shared/tunnel/DirectTunnelMaterial.h"

namespace korvel {

DirectTunnelMaterial DirectTunnelMaterial::decode(const JsonValue& value)
{
    const JsonObjectReader reader(value);
    const JsonValue* journal = reader.find("journal");
    if (!journal)
        throw DecodingError(DecodingError::Case::keyNotFound, "journal", "No value for key");
    const JsonValue* key = reader.find("privateKeyData");
    if (!key)
        throw DecodingError(DecodingError::Case::keyNotFound, "privateKeyData", "No value for key");
    DirectTunnelMaterial material;
    try {
        material.journal = TunnelLeaseJournalRecord::decode(*journal, JsonDateStrategy::iso8601);
    } catch (const DecodingError& e) {
        // The record's decoder knows only its own keys, so the outer member name is added on the
        // way out.
        throw e.prefixed("journal");
    }
    try {
        material.privateKeyData = decodeData(*key);
    } catch (const DecodingError& e) {
        throw e.prefixed("privateKeyData");
    }
    return material;
}

JsonValue DirectTunnelMaterial::encode() const
{
    JsonValue object = JsonValue::object();
    object["journal"] = journal.encode(JsonDateStrategy::iso8601);
    object["privateKeyData"] = encodeData(privateKeyData);
    return object;
}

} // namespace korvel
