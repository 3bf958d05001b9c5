#pragma once

#include "extension/core/CoreManifest.h"
#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"
#include "shared/tunnel/TunnelCoreArtifact.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace korvel::test {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed with everything in it.
using TempDirectory = korvel::testing::TemporaryDirectory;

inline void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readWholeText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An extension bundle inside an application bundle, in a temporary directory, with one core release:
// Frameworks/Core.framework/Core, its notice and bill of materials, and a manifest whose digest is right.
struct CoreBundle {
    TempDirectory temp;
    fs::path app = temp.path() / "Host.app";
    fs::path ext = app / "Contents/Library/SystemExtensions/tunnel.systemextension";
    std::string manifestName = "review-safe-core-manifest";
    bool topLevel = false;
    std::string binaryContent = "\x7f"
                                "ELF core bytes";
    JsonValue manifest;

    CoreBundle()
    {
        writeFile(ext / "Contents/Info.json", R"({"CFBundleIdentifier":"com.korvel.vpn.macos.tunnel"})");
        writeFile(binaryPath(), binaryContent);
        writeFile(manifestDirectory() / "core.notice.txt", "Core notice\n");
        writeFile(manifestDirectory() / "core.sbom.json", "{\"bomFormat\":\"CycloneDX\"}\n");
        manifest = JsonValue::parse(R"({
            "id": "korvel-wireguard-baseline", "version": "1.2.3", "sha256": "",
            "source": "https://example.invalid/core", "license": "MIT",
            "runtimeLane": "review_safe_standard",
            "noticePath": "core.notice.txt", "sbomPath": "core.sbom.json",
            "xrayVersion": "none", "tun2socksVersion": "none", "buildTime": "2026-12-01T00:00:00Z",
            "platforms": {"macos": {"binaryName": "Frameworks/Core.framework/Core", "sha256": ""}}})");
        manifest["platforms"]["macos"]["sha256"] = crypto::sha256Hex(binaryContent);
    }

    platform::Bundle bundle() const { return platform::Bundle(ext); }
    fs::path binaryPath() const { return ext / "Contents/Frameworks/Core.framework/Core"; }
    fs::path manifestDirectory() const
    {
        return topLevel ? ext / "Contents/Resources" : ext / "Contents/Resources/CoreArtifacts";
    }
    fs::path manifestPath() const { return manifestDirectory() / (manifestName + ".json"); }

    // Writes the manifest; with fixDigest its sha256 becomes the digest of the files as they are now.
    fs::path writeManifest(bool fixDigest = true)
    {
        writeFile(manifestPath(), manifest.dump());
        if (fixDigest) {
            manifest["sha256"] = CoreManifest::read(manifestPath()).releaseDigest(manifestPath(), bundle()).digest;
            writeFile(manifestPath(), manifest.dump());
        }
        return manifestPath();
    }

    // The artifact a configuration would name for this release.
    TunnelCoreArtifact artifact() const
    {
        TunnelCoreArtifact a;
        a.id = manifest["id"].get<std::string>();
        a.version = manifest["version"].get<std::string>();
        a.sha256 = manifest["sha256"].get<std::string>();
        a.source = manifest["source"].get<std::string>();
        a.license = manifest["license"].get<std::string>();
        a.required = true;
        return a;
    }
};

} // namespace korvel::test
