/*
 * Reads a core manifest, recomputes the digest that pins the release, and finds the files the
 * manifest names. The decode functions turn JSON into typed members and keep absent optional ones
 * absent, since the digest depends on which are present. releaseDigest() hashes the notice and
 * SBOM files, adds the executable's digest when the manifest has a binaryName but no platforms,
 * and hashes the canonical JSON of it all; the caller compares the result with the manifest's
 * sha256. The path functions refuse names with ".." components and give the search order for the
 * executable.
 */
#include "extension/core/CoreManifest.h"

#include "extension/core/TunnelCoreError.h"
#include "platform/crypto/Crypto.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <limits>
#include <system_error>

namespace korvel {

namespace {

// This text is part of the hashed payload, so changing it changes the digest of each release.
constexpr const char* digestSchema = "korvel-core-manifest-digest-v1";

bool itemExists(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Whole-file read; a failure passes through as std::system_error with the system's error code.
std::string readWholeFile(const std::filesystem::path& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::string data;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so the read error is saved first.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::filesystem::path joinContained(const std::filesystem::path& directory, const std::string& relative)
{
    // The check comes before the join: an absolute right-hand path would replace the directory
    // altogether, and ".." would climb out of it.
    if (!isContainedManifestPath(relative))
        throw TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing);
    return directory / relative;
}

JsonValue digestPlatform(const CoreManifestPlatform& p)
{
    JsonValue o = JsonValue::object();
    // A missing arch or minOS enters the digest as "unknown", the same as if the manifest had
    // spelled that word out.
    o["arch"] = p.arch.value_or("unknown");
    o["binaryName"] = p.binaryName;
    o["minOS"] = p.minOS.value_or("unknown");
    o["sha256"] = p.sha256;
    return o;
}

// Every manifest member except sha256; absent optional members are left out.
JsonValue digestMetadata(const CoreManifest& m)
{
    // sha256 stays out because it holds the digest computed from the rest and cannot be its own
    // input. A member added here changes the digest of the manifests that carry it.
    JsonObjectWriter w;
    w.setIfPresent("appleDistribution", m.appleDistribution);
    w.setIfPresent("appleProductionEligible", m.appleProductionEligible);
    w.setIfPresent("binaryName", m.binaryName);
    w.set("buildTime", m.buildTime);
    w.setIfPresent("customerDistributionEligible", m.customerDistributionEligible);
    w.set("id", m.id);
    w.set("license", m.license);
    w.set("noticePath", m.noticePath);
    // An empty platforms object is still written, so it gives another digest than an absent one.
    if (m.platforms) {
        JsonValue platforms = JsonValue::object();
        for (const auto& [key, platform] : *m.platforms)
            platforms[key] = digestPlatform(platform);
        w.set("platforms", platforms);
    }
    w.setIfPresent("productionBlockers", m.productionBlockers);
    w.setIfPresent("productionEvidence", m.productionEvidence);
    w.setIfPresent("releaseChannel", m.releaseChannel);
    w.setIfPresent("runtimeCapabilities", m.runtimeCapabilities);
    w.setIfPresent("runtimeLane", m.runtimeLane);
    w.set("sbomPath", m.sbomPath);
    w.set("source", m.source);
    w.set("tun2socksVersion", m.tun2socksVersion);
    w.set("version", m.version);
    w.set("xrayVersion", m.xrayVersion);
    return w.take();
}

} // namespace

CoreManifestJSONValue CoreManifestJSONValue::decode(const JsonValue& json)
{
    switch (json.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::boolean:
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_float:
    case JsonValue::value_t::string:
        return {json};
    case JsonValue::value_t::number_unsigned:
        // The JSON library may type a non-negative integer as unsigned. Values up to the int64
        // maximum become signed, so 5 is held the same way whichever type it came with;
        // 9223372036854775808, one above the maximum, becomes a double, and larger values may lose
        // low digits.
        if (json.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return {JsonValue(static_cast<std::int64_t>(json.get<std::uint64_t>()))};
        return {JsonValue(json.get<double>())};
    case JsonValue::value_t::array: {
        JsonValue out = JsonValue::array();
        for (std::size_t i = 0; i < json.size(); ++i) {
            try {
                out.push_back(decode(json[i]).value);
            } catch (const DecodingError& e) {
                // Each level adds its own step as the error unwinds: a bad third element under
                // "checks" gets "[2]" first and "checks" after it.
                throw e.prefixed("[" + std::to_string(i) + "]");
            }
        }
        return {std::move(out)};
    }
    case JsonValue::value_t::object: {
        JsonValue out = JsonValue::object();
        for (auto it = json.begin(); it != json.end(); ++it) {
            try {
                out[it.key()] = decode(it.value()).value;
            } catch (const DecodingError& e) {
                throw e.prefixed(it.key());
            }
        }
        return {std::move(out)};
    }
    default:
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "The value is not JSON");
    }
}

CoreManifestRuntimeCapabilities CoreManifestRuntimeCapabilities::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CoreManifestRuntimeCapabilities out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.authenticatedHttpsCanaryOverLocalSocks = r.required<bool>("authenticatedHttpsCanaryOverLocalSocks");
    out.abiCapabilityBit = r.required<std::uint64_t>("abiCapabilityBit");
    return out;
}

JsonValue CoreManifestRuntimeCapabilities::encode() const
{
    JsonObjectWriter w;
    w.set("abiCapabilityBit", abiCapabilityBit);
    w.set("authenticatedHttpsCanaryOverLocalSocks", authenticatedHttpsCanaryOverLocalSocks);
    w.set("schemaVersion", schemaVersion);
    return w.take();
}

CoreManifestPlatform CoreManifestPlatform::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CoreManifestPlatform out;
    out.binaryName = r.required<std::string>("binaryName");
    out.sha256 = r.required<std::string>("sha256");
    out.distributionSha256 = r.optional<std::string>("distributionSha256");
    out.distributionCodeDirectorySha256 = r.optional<std::string>("distributionCodeDirectorySha256");
    // The JSON key is longer than the member's name; the other members are read under their own
    // names.
    out.codeDirectorySha256ByArchitecture =
        r.optional<std::map<std::string, std::string>>("distributionCodeDirectorySha256ByArchitecture");
    out.distributionTeamIdentifier = r.optional<std::string>("distributionTeamIdentifier");
    out.distributionSigningMode = r.optional<std::string>("distributionSigningMode");
    out.arch = r.optional<std::string>("arch");
    out.minOS = r.optional<std::string>("minOS");
    return out;
}

std::optional<std::string> CoreManifestPlatform::expectedCodeDirectorySHA256(const std::string& architecture) const
{
    // A map, once present, is the sole source: one with only "x86_64" gives nullopt for "arm64"
    // even when distributionCodeDirectorySha256 is set.
    if (codeDirectorySha256ByArchitecture) {
        const auto it = codeDirectorySha256ByArchitecture->find(architecture);
        if (it == codeDirectorySha256ByArchitecture->end())
            return std::nullopt;
        return it->second;
    }
    return distributionCodeDirectorySha256;
}

CoreManifest CoreManifest::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    CoreManifest out;
    out.id = r.required<std::string>("id");
    out.version = r.required<std::string>("version");
    out.sha256 = r.required<std::string>("sha256");
    out.source = r.required<std::string>("source");
    out.license = r.required<std::string>("license");
    // Optional members stay nullopt when absent. Filling in a default would make digestMetadata()
    // write them and change the release digest.
    out.runtimeLane = r.optional<std::string>("runtimeLane");
    out.runtimeCapabilities = r.optional<CoreManifestRuntimeCapabilities>("runtimeCapabilities");
    out.releaseChannel = r.optional<std::string>("releaseChannel");
    out.appleDistribution = r.optional<std::string>("appleDistribution");
    out.appleProductionEligible = r.optional<bool>("appleProductionEligible");
    out.customerDistributionEligible = r.optional<bool>("customerDistributionEligible");
    out.productionBlockers = r.optional<std::vector<std::string>>("productionBlockers");
    out.productionEvidence = r.optional<std::map<std::string, CoreManifestJSONValue>>("productionEvidence");
    out.binaryName = r.optional<std::string>("binaryName");
    out.noticePath = r.required<std::string>("noticePath");
    out.sbomPath = r.required<std::string>("sbomPath");
    out.xrayVersion = r.required<std::string>("xrayVersion");
    out.tun2socksVersion = r.required<std::string>("tun2socksVersion");
    out.buildTime = r.required<std::string>("buildTime");
    out.platforms = r.optional<std::map<std::string, CoreManifestPlatform>>("platforms");
    return out;
}

CoreManifest CoreManifest::read(const std::filesystem::path& manifestURL)
{
    return decodeJson<CoreManifest>(readWholeFile(manifestURL));
}

std::optional<CoreManifestPlatform>
CoreManifest::currentPlatform(const std::optional<std::string>& legacyBinarySha256) const
{
    if (platforms && !platforms->empty()) {
        const auto it = platforms->find("macos");
        if (it != platforms->end())
            return it->second;
    }
    if (!binaryName)
        return std::nullopt;
    CoreManifestPlatform fallback;
    fallback.binaryName = *binaryName;
    fallback.sha256 = legacyBinarySha256.value_or(sha256);
    fallback.arch = "unknown";
    fallback.minOS = "unknown";
    return fallback;
}

std::string CoreManifest::releaseDigestPayload(const std::string& noticeSha256, const std::string& sbomSha256,
                                               const std::optional<std::string>& legacyBinarySha256) const
{
    JsonObjectWriter compliance;
    compliance.set("noticeSha256", noticeSha256);
    compliance.set("sbomSha256", sbomSha256);
    JsonObjectWriter payload;
    payload.set("compliance", compliance.take());
    // Left out when absent, so a manifest with platforms gets a payload of compliance, manifest
    // and schema only.
    payload.setIfPresent("legacyBinarySha256", legacyBinarySha256);
    payload.set("manifest", digestMetadata(*this));
    payload.set("schema", digestSchema);
    return canonicalJson(payload.take());
}

CoreManifestReleaseDigest CoreManifest::releaseDigest(const std::filesystem::path& manifestURL,
                                                      const platform::Bundle& bundle,
                                                      std::optional<CoreBinaryFile>* legacyBinary) const
{
    const auto directory = manifestURL.parent_path();
    const auto noticeURL = joinContained(directory, noticePath);
    const auto sbomURL = joinContained(directory, sbomPath);
    // Testing both first reports a missing file as coreArtifactMissing; without this, the read
    // would throw std::system_error.
    if (!itemExists(noticeURL) || !itemExists(sbomURL))
        throw TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing);
    const std::string noticeSha256 = crypto::sha256Hex(readWholeFile(noticeURL));
    const std::string sbomSha256 = crypto::sha256Hex(readWholeFile(sbomURL));

    std::optional<std::string> legacyBinarySha256;
    // Such a manifest has no per-platform digest, so the executable's hash goes into the payload
    // itself.
    if (!platforms && binaryName) {
        auto file = CoreBinaryFile::open(resolveCoreBinaryURL(*binaryName, manifestURL, bundle));
        legacyBinarySha256 = file.sha256Hex();
        // The caller may pass null when it needs only the digest. Otherwise it takes over the open
        // file just hashed, so a later check reads the same descriptor.
        if (legacyBinary)
            legacyBinary->emplace(std::move(file));
    }
    CoreManifestReleaseDigest out;
    // The payload is built before the hash string is moved into the result below; the other order
    // would hash a moved-from value.
    out.digest = crypto::sha256Hex(releaseDigestPayload(noticeSha256, sbomSha256, legacyBinarySha256));
    out.legacyBinarySha256 = std::move(legacyBinarySha256);
    return out;
}

std::vector<std::string> coreManifestResourceNames(std::string_view coreIdentifier)
{
    return TunnelCoreArtifact::manifestNames(coreIdentifier);
}

std::optional<std::filesystem::path> coreManifestURL(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle)
{
    // Name order outranks location: both places are tried for the first name before the second
    // name is considered. Within one name the CoreArtifacts directory wins.
    for (const auto& name : coreManifestResourceNames(artifact.id)) {
        if (auto url = bundle.resourcePath(name, "json", "CoreArtifacts"))
            return url;
        if (auto url = bundle.resourcePath(name, "json"))
            return url;
    }
    return std::nullopt;
}

// Judges the text alone, component by component, without the file system. "a/../b" and "/a" are
// refused, while "a..b/c" passes because no whole component is "..".
bool isContainedManifestPath(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last component find() gives npos, which min() turns into the size; start then
        // becomes size + 1 and ends the loop. With "lib/.." the parts run from 0 to 3 and from 4
        // to 6, and the second is refused.
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Cuts off what precedes the first component ending in ".framework":
// "macos/Core.framework/Versions/A/Core" gives "Core.framework/Versions/A/Core". Without such a
// component the result is nullopt.
std::optional<std::string> frameworkRelativeBinaryPath(std::string_view path)
{
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!components[i].ends_with(".framework"))
            continue;
        std::string out;
        for (std::size_t j = i; j < components.size(); ++j) {
            if (j > i)
                out += '/';
            out += components[j];
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> containingAppFrameworksURL(const platform::Bundle& bundle)
{
    // The walk begins above the bundle, so a bundle that is itself an ".app" does not count. From
    // "/Applications/Host.app/Contents/PlugIns/Tunnel.appex" it passes PlugIns and Contents and
    // returns "/Applications/Host.app/Contents/Frameworks".
    auto current = bundle.bundleURL().parent_path();
    while (true) {
        if (current == "/")
            return std::nullopt;
        if (current.extension() == ".app")
            return current / "Contents" / "Frameworks";
        // A relative path ends at the empty path, which is its own parent; without this test the
        // loop would not end.
        auto parent = current.parent_path();
        if (parent == current)
            return std::nullopt;
        current = std::move(parent);
    }
}

std::vector<std::filesystem::path> coreBinaryCandidates(const std::string& binaryName,
                                                        const std::filesystem::path& manifestURL,
                                                        const platform::Bundle& bundle)
{
    // An empty list makes callers report the executable as missing.
    if (!isContainedManifestPath(binaryName))
        return {};
    const std::string relative = frameworkRelativeBinaryPath(binaryName).value_or(binaryName);
    std::vector<std::filesystem::path> out;
    // The order is the preference, as callers take the first that exists. Only the place beside
    // the manifest uses the full name; the others use the path from the framework on, when the
    // name has one.
    out.push_back(manifestURL.parent_path() / binaryName);
    if (auto appFrameworks = containingAppFrameworksURL(bundle))
        out.push_back(*appFrameworks / relative);
    out.push_back(bundle.privateFrameworksDirectory() / relative);
    out.push_back(bundle.bundleURL() / "Frameworks" / relative);
    out.push_back(bundle.bundleURL() / relative);
    return out;
}

std::filesystem::path resolveCoreBinaryURL(const std::string& binaryName, const std::filesystem::path& manifestURL,
                                           const platform::Bundle& bundle)
{
    // CoreArtifactInspection::run() searches with the same list and rule, so both settle on the
    // same file as long as the directories do not change in between.
    for (const auto& candidate : coreBinaryCandidates(binaryName, manifestURL, bundle)) {
        if (itemExists(candidate))
            return candidate;
    }
    throw TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing);
}

} // namespace korvel
