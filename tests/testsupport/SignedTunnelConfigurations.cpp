/*
 * Turns a fixture tunnel configuration into one whose digests and signature match its content, and
 * sets up a bundle that carries the matching public key. The builder collects edits, brings
 * dependent members and digests up to date, signs the result and only then applies the tampering
 * edits. Digests are filled from the inside out, because later ones are computed from members that
 * earlier steps write. The builder's default signature and the bundle's default info draw on one
 * key held for the whole process, which is why they agree. Separate recursive helpers rewrite
 * strings, ports and core entries anywhere in a JSON tree.
 */
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include "extension/verification/CanonicalRuntimeDigest.h"
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelDataPlaneRuntimeDigestPayload.h"
#include "extension/verification/TunnelFlexiblePortRuntimeDigestPayload.h"
#include "platform/text/Text.h"

#include <QDir>
#include <QFile>

namespace korvel::fixtures {

namespace {

// A member of an object, or null when it (or the object) is missing; reading never inserts anything.
const JsonValue& member(const JsonValue& object, const char* key)
{
    // Static, so that the reference returned for a missing member stays valid. Calls can therefore
    // be nested: a missing outer object gives null, and looking inside that gives null again.
    static const JsonValue null;
    if (!object.is_object())
        return null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// The pointer leads into the object itself, so writes through it change the caller's JSON. Null
// stands for a missing member or a value that is not an object.
JsonValue* find(JsonValue& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void setRegisteredDigest(JsonValue& xray)
{
    // Without a registered configuration object, a digest already present stays as it is.
    if (xray.is_object() && xray.contains("registeredConfiguration") && xray["registeredConfiguration"].is_object()) {
        const auto registered = XrayRegisteredConfiguration::decode(xray["registeredConfiguration"]);
        xray["registeredConfigurationSha256"] = canonicalRuntimeDigest(registered);
    }
}

// The configuration's Xray document, pointed at another server.
std::string xrayDocumentBase64(const std::string& base64, const JsonValue& host, const JsonValue& port)
{
    // Text that is not base64 is handed back unchanged instead of failing.
    const auto data = text::base64Decode(base64);
    if (!data)
        return base64;
    JsonValue document = parseJson(*data);
    for (auto& outbound : document["outbounds"]) {
        if (outbound.value("protocol", "") != "vless")
            continue;
        // Only the first server of each vless outbound is redirected; the rest of the document
        // stays as it was for the primary path.
        auto& server = outbound["settings"]["vnext"][0];
        server["address"] = host;
        server["port"] = port;
    }
    return text::base64Encode(writeJsonBytes(document));
}

// Keeps the configuration's own Xray document in step with the members it mirrors, so an edit of one of those
// members fails only the rule that is about it.
void syncXrayDocument(JsonValue& json)
{
    JsonValue* coreProfile = find(json, "coreProfile");
    JsonValue* runtimeMember = coreProfile ? find(*coreProfile, "xrayRuntime") : nullptr;
    // A configuration without an embedded document has nothing to keep in step.
    if (!runtimeMember || !member(*runtimeMember, "configJSONBase64").is_string())
        return;
    JsonValue& runtime = *runtimeMember;
    const auto data = text::base64Decode(runtime["configJSONBase64"].get<std::string>());
    if (!data)
        return;
    JsonValue document;
    try {
        document = parseJson(*data);
    } catch (const DecodingError&) {
        // Content that is not JSON stays in the member exactly as it was.
        return;
    }
    if (!document.is_object())
        return;
    // These refer into json, while the edits below go to the separately parsed document, so the
    // sources do not change during the copying.
    const JsonValue& xray = member(json, "xray");
    const JsonValue& bridge = member(member(json, "coreProfile"), "packetBridge");
    const JsonValue& servers = member(member(json, "dnsPolicy"), "servers");
    if (document["dns"].is_object())
        document["dns"]["servers"] = servers;
    for (auto& inbound : document["inbounds"]) {
        if (inbound.value("protocol", "") != "socks")
            continue;
        // A member missing from the packet bridge is written as null, so its absence shows in the
        // document too.
        inbound["listen"] = member(bridge, "socksListenHost");
        inbound["port"] = member(bridge, "socksListenPort");
    }
    for (auto& outbound : document["outbounds"]) {
        if (outbound.value("protocol", "") != "vless")
            continue;
        auto& server = outbound["settings"]["vnext"][0];
        server["address"] = member(xray, "address");
        server["port"] = member(xray, "port");
        server["users"][0]["id"] = member(xray, "uuid");
        server["users"][0]["flow"] = member(xray, "flow");
        auto& reality = outbound["streamSettings"]["realitySettings"];
        // The same holds for these keys: removing /xray/shortId sets shortId to null here instead
        // of leaving the old value behind.
        for (const char* key : {"fingerprint", "serverName", "publicKey", "shortId", "spiderX"})
            reality[key] = member(xray, key);
    }
    if (document["routing"].is_object()) {
        for (auto& rule : document["routing"]["rules"]) {
            // Only rules that name both ip and inboundTag mirror the DNS servers; a rule with ip
            // alone keeps its own list.
            if (rule.contains("ip") && rule.contains("inboundTag"))
                rule["ip"] = servers;
        }
    }
    // Written back once, after every edit. The early returns above leave the member untouched.
    runtime["configJSONBase64"] = text::base64Encode(writeJsonBytes(document));
}

void fillFallbackPath(JsonValue& json)
{
    JsonValue* policy = find(json, "dataPlanePolicy");
    JsonValue* fallbackMember = policy ? find(*policy, "fallback") : nullptr;
    // A configuration without a fallback, or whose fallback has no runtime profile object, is left
    // alone.
    if (!fallbackMember || !member(*fallbackMember, "runtimeProfile").is_object())
        return;
    JsonValue& fallback = *fallbackMember;
    JsonValue& profile = fallback["runtimeProfile"];
    // A copy, so the value stands on its own while the profile inside the same fallback object is
    // being written.
    const JsonValue endpoint = member(fallback, "endpoint");
    profile["endpoint"] = endpoint;

    // Also a copy: the fallback host and port go into it, and the primary path keeps its own.
    JsonValue xray = member(json, "xray");
    xray["address"] = member(endpoint, "host");
    xray["port"] = member(endpoint, "port");
    if (xray.contains("registeredConfiguration") && xray["registeredConfiguration"].is_object()) {
        xray["registeredConfiguration"]["port"] = member(endpoint, "port");
    }
    // Has to follow the port change and come before xray is copied into the profile and the core
    // profile; otherwise both copies would carry the digest of the primary port.
    setRegisteredDigest(xray);
    profile["xray"] = xray;

    JsonValue coreProfile = member(json, "coreProfile");
    coreProfile["xrayRealityVless"] = xray;
    // Starts from the primary document, which syncXrayDocument has already brought in step, and
    // changes only the server address and port.
    coreProfile["xrayRuntime"]["configJSONBase64"] =
        xrayDocumentBase64(coreProfile["xrayRuntime"]["configJSONBase64"].get<std::string>(), member(endpoint, "host"),
                           member(endpoint, "port"));
    profile["coreProfile"] = coreProfile;

    TunnelFlexiblePortListenerDigestPayload listener;
    listener.nodeId = member(json, "nodeId").get<std::string>();
    listener.configVersion = member(member(json, "coreProfile"), "configVersion").get<std::int64_t>();
    listener.host = member(endpoint, "host").get<std::string>();
    // The listener covers both ports. With 443 in the top-level xray and 8443 in the fallback
    // endpoint, primaryPort is 443 and fallbackPort 8443.
    listener.primaryPort = member(member(json, "xray"), "port").get<std::int64_t>();
    listener.fallbackPort = member(endpoint, "port").get<std::int64_t>();
    // Taken from the profile as given, so the fixture has to supply it as a string.
    listener.listenerMode = member(profile, "listenerMode").get<std::string>();
    profile["listenerConfigurationSha256"] = canonicalRuntimeDigest(listener);

    // Decoded only now that the profile has its final members, because the digest below is built
    // from the decoded binding.
    const auto binding = TunnelDataPlanePathBinding::decode(fallback);
    fallback["runtimeProfileSha256"] =
        canonicalRuntimeDigest(TunnelFlexiblePortRuntimeDigestPayload::from(binding, *binding.runtimeProfile));
}

} // namespace

const crypto::Ed25519PrivateKey& TestSigningKeys::configurationKey()
{
    // Built on the first call and kept until exit, so signatures and published public keys come
    // from the same pair. The language makes this initialisation thread-safe.
    static const crypto::Ed25519PrivateKey key;
    return key;
}

std::string TestSigningKeys::publicKeyBase64(const crypto::Ed25519PrivateKey& key)
{
    return text::base64Encode(key.publicKey().rawRepresentation());
}

std::string TestSigningKeys::signature(const JsonValue& json, const crypto::Ed25519PrivateKey& key,
                                       const std::string& keyId)
{
    // The signature covers the canonical payload of the decoded configuration, not the JSON text,
    // so the JSON must decode before it can be signed.
    const Bytes payload = canonicalUnsignedPayloadData(TunnelConfiguration::decode(json));
    return "ed25519:v1:" + keyId + ":" + text::base64UrlEncode(key.signature(payload));
}

std::string TestSigningKeys::localDigestSignature(const JsonValue& json)
{
    // A plain hash over the same payload that signature() signs; no key takes part.
    return "local-sha256:" + crypto::sha256Hex(canonicalUnsignedPayloadData(TunnelConfiguration::decode(json)));
}

void fillRuntimeDigests(JsonValue& json)
{
    // Comes first because the fallback path copies the top-level xray and the core profile,
    // including this document. Run later, the fallback would inherit stale values.
    syncXrayDocument(json);
    if (JsonValue* xray = find(json, "xray"))
        setRegisteredDigest(*xray);
    // The core profile holds an xray object of its own, with its own registered digest.
    if (JsonValue* coreProfile = find(json, "coreProfile"))
        if (JsonValue* xray = find(*coreProfile, "xrayRealityVless"))
            setRegisteredDigest(*xray);
    fillFallbackPath(json);
    // Decoded after all the steps above, so the primary digest is computed from their results, and
    // before the assignment below, so the new digest cannot feed into itself.
    const auto configuration = TunnelConfiguration::decode(json);
    json["dataPlanePolicy"]["primary"]["runtimeProfileSha256"] =
        canonicalRuntimeDigest(TunnelDataPlaneRuntimeDigestPayload::from(configuration));
}

SignedTunnelConfigurationBuilder::SignedTunnelConfigurationBuilder(TunnelFixtureLane lane) : base_(lane) {}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::set(std::string_view pointer, JsonValue value)
{
    base_.set(pointer, std::move(value));
    return *this;
}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::remove(std::string_view pointer)
{
    base_.remove(pointer);
    return *this;
}

SignedTunnelConfigurationBuilder&
SignedTunnelConfigurationBuilder::editJson(const std::function<void(JsonValue&)>& edit)
{
    base_.editJson(edit);
    return *this;
}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::withExpiresAt(std::string_view expiresAt)
{
    base_.withExpiresAt(expiresAt);
    return *this;
}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::tamper(std::string_view pointer, JsonValue value)
{
    // Only queued here. json() replays the entries in call order after signing.
    tampering_.emplace_back(std::string(pointer), std::move(value));
    return *this;
}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::signedWithLocalDigest()
{
    localDigest_ = true;
    return *this;
}

SignedTunnelConfigurationBuilder& SignedTunnelConfigurationBuilder::signedWith(const crypto::Ed25519PrivateKey& key,
                                                                               std::string keyId)
{
    // Only the address is kept, so the key must outlive every later json(), build() or base64()
    // call; a temporary must not be passed.
    key_ = &key;
    keyId_ = std::move(keyId);
    return *this;
}

JsonValue SignedTunnelConfigurationBuilder::json() const
{
    // Works on a local value and leaves the builder unchanged, so it can be edited further and
    // asked again.
    JsonValue json = base_.json();
    fillRuntimeDigests(json);
    // Signed after the digests are filled, since the payload is taken from the JSON as it stands
    // now. A local digest wins over a key given to signedWith, in whichever order the two were
    // called; with neither, the process key signs.
    json["configSignature"] =
        localDigest_ ? TestSigningKeys::localDigestSignature(json)
                     : TestSigningKeys::signature(json, key_ ? *key_ : TestSigningKeys::configurationKey(), keyId_);
    for (const auto& [pointer, value] : tampering_)
        setAtPointer(json, pointer, value);
    return json;
}

TunnelConfiguration SignedTunnelConfigurationBuilder::build() const
{
    // Decodes again after json() has done so for signing, because tampering may have changed the
    // content since.
    return TunnelConfiguration::decode(json());
}

std::string SignedTunnelConfigurationBuilder::base64() const
{
    return text::base64Encode(writeJsonBytes(json()));
}

// Key id and public key are the defaults the builder signs with, so a default bundle and a default
// configuration belong together.
JsonValue TestSigningBundle::defaultInfo()
{
    return {{"CFBundleIdentifier", "com.korvel.vpn.macos.tunnel"},
            {"CFBundleShortVersionString", "1.0.0"},
            {"KorvelTunnelConfigKeyId", TestSigningKeys::keyId},
            {"KorvelTunnelConfigPublicKeyBase64", TestSigningKeys::publicKeyBase64()}};
}

TestSigningBundle::TestSigningBundle(JsonValue info, bool install)
{
    JsonValue merged = defaultInfo();
    for (auto it = info.begin(); it != info.end(); ++it) {
        // Passing only KorvelTunnelConfigKeyId replaces the id and leaves the default public key
        // in place. A null for a key that is not among the defaults has no effect.
        if (it->is_null()) {
            merged.erase(it.key());
        } else {
            merged[it.key()] = *it;
        }
    }
    const QString root = directory_.path() + "/com.korvel.vpn.macos.tunnel.systemextension";
    // Creates Contents on the way, which Info.json below needs as its parent.
    QDir().mkpath(root + "/Contents/Resources");
    QFile file(root + "/Contents/Info.json");
    if (file.open(QIODevice::WriteOnly)) {
        const std::string text = writeJson(merged);
        file.write(text.data(), static_cast<qint64>(text.size()));
        file.close();
    }
    // Built after the file is closed, so the whole text has left QFile's buffer by the time the
    // bundle exists.
    bundle_ = std::make_shared<platform::Bundle>(root.toStdString());
    if (install) {
        platform::Bundle::setMain(bundle_);
        installed_ = true;
    }
}

// Resets the main bundle to none, not to an earlier one, so the lifetimes of installed instances
// should not overlap. The temporary directory is the first member and so goes last, after bundle_
// is released.
TestSigningBundle::~TestSigningBundle()
{
    // Back to the bundle of the test executable.
    if (installed_)
        platform::Bundle::setMain(nullptr);
}

void replaceStrings(JsonValue& json, const std::map<std::string, std::string>& replacements)
{
    if (json.is_string()) {
        // The whole string has to match, and a replacement is not looked up again: with a to b and
        // b to c, "a" becomes "b". Object keys are not touched.
        const auto found = replacements.find(json.get<std::string>());
        if (found != replacements.end())
            json = found->second;
        return;
    }
    if (json.is_object() || json.is_array())
        for (auto& member : json)
            replaceStrings(member, replacements);
}

void pointAtPeer(JsonValue& json, const std::string& host, std::int64_t port, const JsonValue& core)
{
    if (json.is_object()) {
        // Matches the host as passed in, so the fixture's host must already have been replaced by
        // it. A port that has been rewritten to another value no longer matches in a second call.
        if (json.contains("host") && json["host"] == host && json.contains("port") &&
            json["port"] == TunnelFixtureValues::wireGuardPort)
            json["port"] = port;
        // Requiring sha256 as well leaves alone objects that merely refer to the core by id.
        if (json.contains("id") && json["id"] == core.at("id") && json.contains("sha256"))
            for (const char* key : {"version", "sha256", "source", "license"})
                json[key] = core.at(key);
    }
    // Also descends into objects that were just changed, so nested entries are reached at any
    // depth.
    if (json.is_object() || json.is_array())
        for (auto& member : json)
            pointAtPeer(member, host, port, core);
}

} // namespace korvel::fixtures
