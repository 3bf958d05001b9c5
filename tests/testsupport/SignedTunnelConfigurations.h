#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <QTemporaryDir>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Tunnel configurations that pass the tunnel host's whole check chain: every runtime digest computed and the
// canonical payload signed with an Ed25519 key generated at test time.
//
//   TestSigningBundle bundle;                       // Info.json with the key; installed as the main bundle
//   auto config = SignedTunnelConfigurationBuilder(TunnelFixtureLane::wireGuard)
//                     .set("/city", "Osaka")       // edits before digests and signature
//                     .build();
namespace korvel::fixtures {

struct TestSigningKeys {
    static constexpr const char* keyId = "korvel-test-config-v1";
    // One key per test process.
    static const crypto::Ed25519PrivateKey& configurationKey();
    static std::string publicKeyBase64(const crypto::Ed25519PrivateKey& key = configurationKey());
    // "ed25519:v1:<key id>:<unpadded base64url signature>" over the canonical unsigned payload of the JSON.
    static std::string signature(const JsonValue& configurationJson,
                                 const crypto::Ed25519PrivateKey& key = configurationKey(),
                                 const std::string& keyId = TestSigningKeys::keyId);
    // "local-sha256:" and the digest of the canonical unsigned payload.
    static std::string localDigestSignature(const JsonValue& configurationJson);
};

// Makes the fallback runtime profile describe the fallback path (its own host, port and Xray document) and
// writes every runtime digest: registered configurations, listener attestation, fallback and primary runtime.
void fillRuntimeDigests(JsonValue& configurationJson);

class SignedTunnelConfigurationBuilder {
public:
    explicit SignedTunnelConfigurationBuilder(TunnelFixtureLane lane = TunnelFixtureLane::wireGuard);

    // Edits applied before the digests are computed and the configuration is signed.
    SignedTunnelConfigurationBuilder& set(std::string_view jsonPointer, JsonValue value);
    SignedTunnelConfigurationBuilder& remove(std::string_view jsonPointer);
    SignedTunnelConfigurationBuilder& editJson(const std::function<void(JsonValue&)>& edit);
    SignedTunnelConfigurationBuilder& withExpiresAt(std::string_view expiresAt);
    // Edits applied after signing (the signature no longer covers them) and without recomputing digests.
    SignedTunnelConfigurationBuilder& tamper(std::string_view jsonPointer, JsonValue value);
    SignedTunnelConfigurationBuilder& signedWithLocalDigest();
    SignedTunnelConfigurationBuilder& signedWith(const crypto::Ed25519PrivateKey& key, std::string keyId);

    JsonValue json() const;
    TunnelConfiguration build() const;
    std::string base64() const;

private:
    TunnelConfigurationBuilder base_;
    std::vector<std::pair<std::string, JsonValue>> tampering_;
    bool localDigest_ = false;
    const crypto::Ed25519PrivateKey* key_ = nullptr;
    std::string keyId_ = TestSigningKeys::keyId;
};

// Edits that point a fixture configuration at a real peer. Every string equal to a key becomes its value, at any
// depth.
void replaceStrings(JsonValue& json, const std::map<std::string, std::string>& replacements);
// WireGuard endpoint objects at host with the fixtures' port get port; the artifact entries of the core's id take
// its version, sha256, source and license (the keys of a core manifest).
void pointAtPeer(JsonValue& json, const std::string& host, std::int64_t port, const JsonValue& core);

// A bundle in a temporary directory whose Info.json carries the configuration signing key; installed as the main
// bundle while it lives. The extension ".systemextension" makes stores take the tunnel host's paths.
class TestSigningBundle {
public:
    // info is merged over the default keys; a null member removes a key.
    explicit TestSigningBundle(JsonValue info = JsonValue::object(), bool install = true);
    ~TestSigningBundle();
    TestSigningBundle(const TestSigningBundle&) = delete;
    TestSigningBundle& operator=(const TestSigningBundle&) = delete;

    const platform::Bundle& bundle() const { return *bundle_; }
    static JsonValue defaultInfo();

private:
    QTemporaryDir directory_;
    std::shared_ptr<platform::Bundle> bundle_;
    bool installed_ = false;
};

} // namespace korvel::fixtures
