#pragma once

#include "extension/core/CoreBinaryFile.h"
#include "platform/bundle/Bundle.h"
#include "platform/json/Json.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Any JSON value of a manifest's free-form evidence. Numbers keep their reading: an integer that fits a
// signed 64-bit value stays an integer, every other number is a double.
struct CoreManifestJSONValue {
    JsonValue value;

    bool operator==(const CoreManifestJSONValue&) const = default;
    static CoreManifestJSONValue decode(const JsonValue& json);
    JsonValue encode() const { return value; }
};

struct CoreManifestRuntimeCapabilities {
    std::int64_t schemaVersion = 0;
    bool authenticatedHttpsCanaryOverLocalSocks = false;
    std::uint64_t abiCapabilityBit = 0;

    bool operator==(const CoreManifestRuntimeCapabilities&) const = default;
    static CoreManifestRuntimeCapabilities decode(const JsonValue& json);
    JsonValue encode() const;
};

// The executable of one platform as the manifest describes it.
struct CoreManifestPlatform {
    std::string binaryName;
    std::string sha256;
    std::optional<std::string> distributionSha256;
    std::optional<std::string> distributionCodeDirectorySha256;
    std::optional<std::map<std::string, std::string>> codeDirectorySha256ByArchitecture;
    std::optional<std::string> distributionTeamIdentifier;
    std::optional<std::string> distributionSigningMode;
    std::optional<std::string> arch;  // absent: "unknown"
    std::optional<std::string> minOS; // absent: "unknown"

    bool operator==(const CoreManifestPlatform&) const = default;
    static CoreManifestPlatform decode(const JsonValue& json);

    // The per-architecture map's value when the map is present, else the single code-directory digest.
    std::optional<std::string> expectedCodeDirectorySHA256(const std::string& architecture) const;
};

// The release digest and, for a manifest that covers its executable directly, that executable's digest.
struct CoreManifestReleaseDigest {
    std::string digest;
    std::optional<std::string> legacyBinarySha256;
};

// The JSON manifest of one native core release in the bundle.
struct CoreManifest {
    std::string id;
    std::string version;
    std::string sha256;
    std::string source;
    std::string license;
    std::optional<std::string> runtimeLane;
    std::optional<CoreManifestRuntimeCapabilities> runtimeCapabilities;
    std::optional<std::string> releaseChannel;
    std::optional<std::string> appleDistribution;
    std::optional<bool> appleProductionEligible;
    std::optional<bool> customerDistributionEligible;
    std::optional<std::vector<std::string>> productionBlockers;
    std::optional<std::map<std::string, CoreManifestJSONValue>> productionEvidence;
    std::optional<std::string> binaryName;
    std::string noticePath;
    std::string sbomPath;
    std::string xrayVersion;
    std::string tun2socksVersion;
    std::string buildTime;
    std::optional<std::map<std::string, CoreManifestPlatform>> platforms;

    bool operator==(const CoreManifest&) const = default;
    static CoreManifest decode(const JsonValue& json);
    // Reads and decodes the file; throws std::system_error or DecodingError.
    static CoreManifest read(const std::filesystem::path& manifestURL);

    // The "macos" entry, else an entry made from the top-level binaryName, else nothing. The made-up entry
    // is held against legacyBinarySha256 when the release digest covered the executable, and otherwise
    // against the release digest itself, which no file matches.
    std::optional<CoreManifestPlatform>
    currentPlatform(const std::optional<std::string>& legacyBinarySha256 = std::nullopt) const;

    // The release digest recomputed from the bundle's files. Throws TunnelCoreError(coreArtifactMissing) for a
    // missing notice, bill of materials or covered executable, and read errors unchanged. When the digest
    // covers the executable and legacyBinary is given, the executable is opened into it, so the caller can go
    // on with the very bytes that were hashed.
    CoreManifestReleaseDigest releaseDigest(const std::filesystem::path& manifestURL, const platform::Bundle& bundle,
                                            std::optional<CoreBinaryFile>* legacyBinary = nullptr) const;
    // The canonical JSON whose SHA-256 is the release digest.
    std::string releaseDigestPayload(const std::string& noticeSha256, const std::string& sbomSha256,
                                     const std::optional<std::string>& legacyBinarySha256) const;
};

// Manifest resource names tried for a core identifier, in order.
std::vector<std::string> coreManifestResourceNames(std::string_view coreIdentifier);
// The first manifest found: each name in Resources/CoreArtifacts/, then at the top of Resources/.
std::optional<std::filesystem::path> coreManifestURL(const TunnelCoreArtifact& artifact,
                                                     const platform::Bundle& bundle);

// A relative path inside the manifest's tree: not absolute, no ".." segment. Paths from a manifest are
// joined only when this holds.
bool isContainedManifestPath(std::string_view path);

// Where the executable may lie, in the order tried. Empty when binaryName is not a contained path.
std::vector<std::filesystem::path> coreBinaryCandidates(const std::string& binaryName,
                                                        const std::filesystem::path& manifestURL,
                                                        const platform::Bundle& bundle);
// The first candidate that exists; throws TunnelCoreError(coreArtifactMissing) when none does.
std::filesystem::path resolveCoreBinaryURL(const std::string& binaryName, const std::filesystem::path& manifestURL,
                                           const platform::Bundle& bundle);
// Contents/Frameworks of the ".app" bundle that contains this bundle.
std::optional<std::filesystem::path> containingAppFrameworksURL(const platform::Bundle& bundle);
// The part of a path from its first ".framework" component on.
std::optional<std::string> frameworkRelativeBinaryPath(std::string_view path);

} // namespace korvel
