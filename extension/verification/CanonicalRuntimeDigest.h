#pragma once

#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"

#include <string>

namespace korvel {

// The lowercase hexadecimal SHA-256 of a value's canonical JSON text: the form in which the signed configuration
// commits to the runtime it describes.
inline std::string canonicalRuntimeDigest(const JsonValue& encoded)
{
    return crypto::sha256Hex(canonicalJson(encoded));
}

template <class T> std::string canonicalRuntimeDigest(const T& value)
{
    return canonicalRuntimeDigest(JsonCoder<T>::encode(value));
}

} // namespace korvel
