// The tunnel host's check chain over a tunnel configuration as the profile carries it: decoding, expiry,
// runtime policy and signature. Each input is checked as it is and once more signed by the bundle's key, so
// the runtime policy is reached for every configuration that decodes.
#include "fuzz/FuzzSupport.h"

#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

using namespace korvel;

namespace {

const crypto::Ed25519PrivateKey& signingKey()
{
    static const crypto::Ed25519PrivateKey key(Bytes(32, 9));
    return key;
}

// A bundle whose Info.json names the signing key, written once to a private temporary folder.
const platform::Bundle& bundle()
{
    static const std::unique_ptr<platform::Bundle> made = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
        const char* dir = ::mkdtemp(pattern.data());
        if (!dir)
            fuzz::finding("no temporary folder for the bundle");
        const std::filesystem::path root(dir);
        std::filesystem::create_directories(root / "Contents");
        JsonValue info = JsonValue::object();
        info["CFBundleIdentifier"] = "com.korvel.vpn.macos.tunnel";
        info["KorvelTunnelConfigKeyId"] = "fuzz";
        info["KorvelTunnelConfigPublicKeyBase64"] = text::base64Encode(signingKey().publicKey().rawRepresentation());
        std::ofstream(root / "Contents" / "Info.json") << info.dump();
        auto result = std::make_unique<platform::Bundle>(root);
        std::filesystem::remove_all(root); // read at construction
        return result;
    }();
    return *made;
}

void verify(const TunnelConfiguration& configuration)
{
    const Date now = configuration.expiresAtDate().value_or(Date{}).addingSeconds(-60);
    try {
        verifyTunnelConfiguration(configuration, bundle(), now, std::nullopt);
    } catch (const KorvelError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto value = fuzz::parsed(fuzz::textOf(data, size));
    if (!value)
        return 0;
    TunnelConfiguration configuration;
    try {
        configuration = TunnelConfiguration::decode(*value);
    } catch (const KorvelError&) {
        return 0;
    }
    verify(configuration);
    try {
        configuration.configSignature =
            "ed25519:v1:fuzz:" +
            text::base64UrlEncode(signingKey().signature(canonicalUnsignedPayloadData(configuration)));
    } catch (const KorvelError&) {
        return 0;
    }
    verify(configuration);
    return 0;
}
