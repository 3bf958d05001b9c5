/*
 * Exercises how a core manifest is found in a bundle, decoded, hashed into a release digest, and
 * used to locate the core executable. The path and lookup tests build their own bundles, real or
 * by name alone, while most of the decoding and digest tests start from a CoreBundle and alter its
 * JSON before handing it to CoreManifest. That edit order matters, because the manifest file holds
 * the JSON as it was when writeManifest ran. The digest tests also need the notice and bill of
 * materials on disk, since the digest reads them through the manifest's own path.
 */
#include "extension/core/CoreManifest.h"
#include "extension/core/TunnelCoreError.h"
#include "tests/extension/core/integrity/CoreBundleFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;
using namespace korvel::test;

namespace {

// Turns a lookup result into text that a table row can hold, with "none" for an empty optional.
// lexically_relative works on the path text alone, so no file is opened: with base R, the path
// R/CoreArtifacts/core-manifest.json becomes "CoreArtifacts/core-manifest.json".
std::string relativeTo(const fs::path& base, const std::optional<fs::path>& path)
{
    return path ? path->lexically_relative(base).string() : std::string("none");
}

// Sets the id and leaves the other members at their defaults, so the lookup tests show that the id
// is enough to choose the manifest names.
TunnelCoreArtifact artifactWithId(std::string id)
{
    TunnelCoreArtifact a;
    a.id = std::move(id);
    return a;
}

} // namespace

// The id selects an ordered list of file names, and for each name the CoreArtifacts folder is
// tried before Resources itself. An id outside the known ones finds nothing, even when
// core-manifest.json is present in both places.
TEST(CoreManifestTest, ManifestLookupTriesEachNameInTheSubdirectoryThenAtTheTop)
{
    struct Row {
        const char* id;
        std::vector<const char*> files; // relative to Resources/
        const char* expected;
    };
    // The name outranks the folder. In the third row restricted-core-manifest.json at the top wins
    // over xray-core-manifest.json in CoreArtifacts, which shows that names form the outer loop
    // and folders the inner one. The second row has one name in both folders, and there the
    // subdirectory wins.
    const std::vector<Row> rows = {
        {"korvel-xray-tun2socks", {"core-manifest.json"}, "core-manifest.json"},
        {"korvel-xray-tun2socks",
         {"core-manifest.json", "CoreArtifacts/core-manifest.json"},
         "CoreArtifacts/core-manifest.json"},
        {"korvel-xray-tun2socks",
         {"restricted-core-manifest.json", "CoreArtifacts/xray-core-manifest.json"},
         "restricted-core-manifest.json"},
        {"korvel-xray-tun2socks",
         {"CoreArtifacts/xray-core-manifest.json", "CoreArtifacts/core-manifest.json"},
         "CoreArtifacts/xray-core-manifest.json"},
        {"korvel-xray-tun2socks", {"review-safe-core-manifest.json", "CoreArtifacts/core-manifest.txt"}, "none"},
        {"korvel-wireguard-baseline",
         {"wireguard-core-manifest.json", "CoreArtifacts/core-manifest.json"},
         "wireguard-core-manifest.json"},
        {"korvel-wireguard-baseline",
         {"CoreArtifacts/review-safe-core-manifest.json", "wireguard-core-manifest.json"},
         "CoreArtifacts/review-safe-core-manifest.json"},
        {"korvel-wireguard-baseline", {"core-manifest.json"}, "none"},
        {"another-core", {"core-manifest.json", "CoreArtifacts/core-manifest.json"}, "none"},
    };
    for (const auto& row : rows) {
        // A new directory for each row keeps files written for one row from satisfying the lookup
        // of the next.
        TempDirectory temp;
        const fs::path resources = temp.path() / "x.systemextension/Contents/Resources";
        for (const auto* file : row.files)
            writeFile(resources / file, "{}");
        const platform::Bundle bundle(temp.path() / "x.systemextension");
        // The failure message calls files.front(), so a row must list at least one file.
        EXPECT_EQ(relativeTo(resources, coreManifestURL(artifactWithId(row.id), bundle)), row.expected)
            << row.id << " " << row.files.front();
    }
}

// No file is created here, so the candidates are a list of places to look and not a list of what
// exists. The order is part of the contract: the manifest's own folder comes first, then the
// containing application, then the extension.
TEST(CoreManifestTest, BinaryCandidatesInOrder)
{
    const platform::Bundle inApp("/x/Host.app/Contents/Library/SystemExtensions/t.systemextension");
    const platform::Bundle alone("/x/t.systemextension");
    const fs::path manifest = "/m/CoreArtifacts/core-manifest.json";
    const auto strings = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.string());
        return out;
    };
    const std::string ext = "/x/Host.app/Contents/Library/SystemExtensions/t.systemextension";
    // The first candidate keeps the name as written, under the manifest's folder. The others drop
    // what precedes the .framework component, so "Frameworks/Core.framework/Versions/A/Core" is
    // joined as "Core.framework/Versions/A/Core" and Frameworks is not doubled.
    EXPECT_EQ(strings(coreBinaryCandidates("Frameworks/Core.framework/Versions/A/Core", manifest, inApp)),
              (std::vector<std::string>{"/m/CoreArtifacts/Frameworks/Core.framework/Versions/A/Core",
                                        "/x/Host.app/Contents/Frameworks/Core.framework/Versions/A/Core",
                                        ext + "/Contents/Frameworks/Core.framework/Versions/A/Core",
                                        ext + "/Frameworks/Core.framework/Versions/A/Core",
                                        ext + "/Core.framework/Versions/A/Core"}));
    // Without an enclosing application the second place disappears, leaving four candidates.
    // "bin/core" has no .framework component to cut at, so the whole name is joined to each
    // folder.
    EXPECT_EQ(
        strings(coreBinaryCandidates("bin/core", manifest, alone)),
        (std::vector<std::string>{"/m/CoreArtifacts/bin/core", "/x/t.systemextension/Contents/Frameworks/bin/core",
                                  "/x/t.systemextension/Frameworks/bin/core", "/x/t.systemextension/bin/core"}));
    // Names that would lead out of the bundle give no candidate at all.
    for (const char* unsafe : {"/usr/lib/core.so", "../core", "Frameworks/../../core", "a/..", ""})
        EXPECT_TRUE(coreBinaryCandidates(unsafe, manifest, inApp).empty()) << unsafe;
    // Only a component that is exactly ".." is refused. Dots inside a longer component, as in
    // "a..b" or "..c", are ordinary file name characters, so a plain substring search for ".."
    // would be too strict.
    EXPECT_FALSE(coreBinaryCandidates("a..b/..c/core..", manifest, inApp).empty());
}

// This layout has no Contents folder: Info.json and Resources sit directly in the data directory.
// The core lives in the matching directory under usr/lib instead of usr/share, and the leading
// "Frameworks/" of the binary name is dropped when it is looked up there.
TEST(CoreManifestTest, AnInstalledHostFindsItsManifestAndTheCoreUnderLib)
{
    TempDirectory temp;
    const fs::path data = temp.path() / "usr/share/korvelvpn/korvelvpn-tunnel";
    const fs::path core =
        temp.path() / "usr/lib/korvelvpn/korvelvpn-tunnel/KorvelWireGuardCore.framework/KorvelWireGuardCore";
    writeFile(data / "Info.json", R"({"CFBundlePackageType":"SYSX"})");
    writeFile(data / "Resources/CoreArtifacts/review-safe-core-manifest.json", "{}");
    writeFile(core, "core");
    const platform::Bundle bundle(data);
    const auto manifest = coreManifestURL(artifactWithId("korvel-wireguard-baseline"), bundle);
    // Stops the test on an empty result, because the lines below dereference the optional.
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, data / "Resources/CoreArtifacts/review-safe-core-manifest.json");
    EXPECT_EQ(resolveCoreBinaryURL("Frameworks/KorvelWireGuardCore.framework/KorvelWireGuardCore", *manifest, bundle),
              core);
}

TEST(CoreManifestTest, FrameworkRelativePathAndContainingApp)
{
    // The result starts at the component ending in ".framework", and empty components vanish:
    // "//a//B.framework//c" loses "a" and the doubled slashes and gives "B.framework/c".
    // "Core.frameworks" does not match, because the suffix has to end the component.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Frameworks/Core.framework/Versions/A/Core", "Core.framework/Versions/A/Core"},
        {"//a//B.framework//c", "B.framework/c"},
        {"Core.framework", "Core.framework"},
        {"Frameworks/Core", "none"},
        {"Core.frameworks/Core", "none"},
    };
    for (const auto& [path, expected] : rows)
        EXPECT_EQ(frameworkRelativeBinaryPath(path).value_or("none"), expected) << path;

    EXPECT_EQ(
        containingAppFrameworksURL(platform::Bundle("/a/Host.app/Contents/Library/SystemExtensions/t.systemextension"))
            .value_or("none"),
        "/a/Host.app/Contents/Frameworks");
    // The search begins at the bundle's parent, so a bundle that is itself an .app does not count
    // as its own container. In.app therefore yields Outer.app, and /Host.app on its own yields
    // nothing.
    EXPECT_EQ(containingAppFrameworksURL(platform::Bundle("/a/Outer.app/In.app")).value_or("none"),
              "/a/Outer.app/Contents/Frameworks");
    EXPECT_EQ(containingAppFrameworksURL(platform::Bundle("/a/b/t.systemextension")).value_or("none"), "none");
    EXPECT_EQ(containingAppFrameworksURL(platform::Bundle("/Host.app")).value_or("none"), "none");
}

// The macos entry is used when present. Otherwise the top-level binaryName and sha256 stand in for
// a platform entry, and without a binaryName there is no result.
TEST(CoreManifestTest, CurrentPlatform)
{
    CoreBundle b;
    // Works on a copy of the manifest, so a change made for one check does not reach the next.
    auto decode = [&](std::function<void(JsonValue&)> change) {
        JsonValue m = b.manifest;
        change(m);
        return CoreManifest::decode(m);
    };
    const auto fromMacos = decode([](JsonValue&) {}).currentPlatform();
    ASSERT_TRUE(fromMacos);
    EXPECT_EQ(fromMacos->binaryName, "Frameworks/Core.framework/Core");

    // Platforms is present but has no macos key, which leads to the top-level fallback just as a
    // missing entry would. The linux entry is not borrowed.
    const auto otherKeys = decode([](JsonValue& m) {
        m["platforms"] = {{"linux", m["platforms"]["macos"]}};
        m["binaryName"] = "legacy/Core";
        m["sha256"] = "release";
    });
    const auto fallback = otherKeys.currentPlatform();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->binaryName, "legacy/Core");
    // The top level supplies no arch or minOS here, so the fallback fills in "unknown" for both.
    EXPECT_EQ(fallback->arch, "unknown");
    EXPECT_EQ(fallback->minOS, "unknown");
    EXPECT_EQ(fallback->sha256, "release");
    EXPECT_FALSE(fallback->distributionSha256 || fallback->distributionCodeDirectorySha256 ||
                 fallback->codeDirectorySha256ByArchitecture || fallback->distributionTeamIdentifier ||
                 fallback->distributionSigningMode);
    // A digest passed by the caller replaces the top-level sha256 in the fallback entry: "covered"
    // appears instead of "release".
    EXPECT_EQ(otherKeys.currentPlatform(std::string("covered"))->sha256, "covered");

    // The same platforms as above but no binaryName, so the fallback has nothing to name and the
    // result is empty.
    EXPECT_FALSE(decode([](JsonValue& m) { m["platforms"] = {{"linux", m["platforms"]["macos"]}}; }).currentPlatform());
    // An empty platforms object takes the fallback too, not just one with other keys.
    EXPECT_EQ(decode([](JsonValue& m) {
                  m["platforms"] = JsonValue::object();
                  m["binaryName"] = "x";
              })
                  .currentPlatform()
                  ->binaryName,
              "x");
    EXPECT_FALSE(decode([](JsonValue& m) { m.erase("platforms"); }).currentPlatform());
}

// Required members must be present and of the right kind. Optional ones may be null or missing,
// but a wrong kind is an error there too, and unknown members are ignored.
TEST(CoreManifestTest, DecodingIsStrictAboutKindsAndTreatsNullAsAbsent)
{
    CoreBundle b;
    const auto decodes = [&](std::function<void(JsonValue&)> change) {
        JsonValue m = b.manifest;
        change(m);
        // Only DecodingError counts as a refusal. Another exception type escapes the lambda and
        // fails the test.
        try {
            CoreManifest::decode(m);
            return true;
        } catch (const DecodingError&) {
            return false;
        }
    };
    EXPECT_TRUE(decodes([](JsonValue& m) { m["runtimeLane"] = nullptr; }));
    EXPECT_TRUE(decodes([](JsonValue& m) { m["platforms"] = nullptr; }));
    EXPECT_TRUE(decodes([](JsonValue& m) { m["unknownMember"] = {1, 2}; }));
    EXPECT_FALSE(decodes([](JsonValue& m) { m.erase("buildTime"); }));
    // Null counts as absent, so for a required member it is refused in the same way as the erased
    // buildTime above.
    EXPECT_FALSE(decodes([](JsonValue& m) { m["noticePath"] = nullptr; }));
    EXPECT_FALSE(decodes([](JsonValue& m) { m["version"] = 3; }));
    EXPECT_FALSE(decodes([](JsonValue& m) { m["appleProductionEligible"] = "true"; }));
    EXPECT_FALSE(decodes([](JsonValue& m) { m["platforms"]["macos"].erase("sha256"); }));
    // runtimeCapabilities is optional as a whole, but once present it must be complete.
    EXPECT_FALSE(decodes([](JsonValue& m) { m["runtimeCapabilities"] = {{"schemaVersion", 1}}; }));
    // All three members are present here, so it is the negative abiCapabilityBit that is refused.
    EXPECT_FALSE(decodes([](JsonValue& m) {
        m["runtimeCapabilities"] = {
            {"schemaVersion", 1}, {"authenticatedHttpsCanaryOverLocalSocks", true}, {"abiCapabilityBit", -1}};
    }));

    JsonValue m = b.manifest;
    m["platforms"]["macos"]["distributionCodeDirectorySha256ByArchitecture"] = {{"arm64", "x"}};
    // The JSON key carries a "distribution" prefix that the C++ member lacks.
    EXPECT_EQ(CoreManifest::decode(m).platforms->at("macos").codeDirectorySha256ByArchitecture->at("arm64"), "x");
}

// A vector computed outside this code base (sorted-key compact JSON, SHA-256), so the digest is not only
// checked against itself.
TEST(CoreManifestTest, ReleaseDigestFrozenVector)
{
    TempDirectory temp;
    const platform::Bundle bundle(temp.path() / "t.systemextension");
    // This manifest file is never written: the JSON is decoded from the literal below. The path
    // still matters, because noticePath and sbomPath are resolved against its folder.
    const fs::path manifestURL = temp.path() / "t.systemextension/Contents/Resources/CoreArtifacts/m.json";
    writeFile(manifestURL.parent_path() / "notices/NOTICE.txt", "notice\n");
    writeFile(manifestURL.parent_path() / "sbom.json", "{}\n");
    const CoreManifest manifest = decodeJson<CoreManifest>(R"({
        "id":"korvel-xray-tun2socks","version":"2.0.0","sha256":"ignored","source":"https://example.invalid/src",
        "license":"MPL-2.0","runtimeLane":"restricted_network_resilience",
        "runtimeCapabilities":{"schemaVersion":1,"authenticatedHttpsCanaryOverLocalSocks":true,"abiCapabilityBit":1},
        "releaseChannel":"stable","appleDistribution":"developer-id","appleProductionEligible":false,
        "customerDistributionEligible":true,"productionBlockers":["b2","a1"],
        "productionEvidence":{"ratio":0.25,"count":3,"nested":{"list":[1,"x",null,false]},"none":null,"path":"a/b"},
        "noticePath":"notices/NOTICE.txt","sbomPath":"sbom.json","xrayVersion":"1.8.4","tun2socksVersion":"2.5.2",
        "buildTime":"2026-01-02T03:04:05Z",
        "platforms":{"macos":{"binaryName":"Frameworks/Core.framework/Versions/A/Core",
                              "sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                              "distributionTeamIdentifier":"ABCDE12345","arch":"arm64"},
                     "linux":{"binaryName":"x","sha256":"bb"}}})");
    // The expected value depends on the literal and on the exact bytes of the two files, including
    // their final newlines. If the digest format changes on purpose, compute the new value
    // independently instead of copying the one the test prints.
    EXPECT_EQ(manifest.releaseDigest(manifestURL, bundle).digest,
              "514a29258465cacb703079326efb49c404a7839f80908376eaae8ae60a86e6e5");
}

// Each row makes one change and states whether the digest must move. A new manifest member needs a
// row here, so that its coverage is a recorded decision.
TEST(CoreManifestTest, ReleaseDigestSensitivity)
{
    CoreBundle b;
    // Both members are set before the base digest is taken, so the rows that edit them test a
    // changed value and not merely an added key.
    b.manifest["platforms"]["macos"]["distributionTeamIdentifier"] = "ABCDE12345";
    b.manifest["productionEvidence"] = {{"k", 1}};
    const fs::path url = b.writeManifest(false);
    const auto digestWith = [&](std::function<void(JsonValue&)> change) {
        JsonValue m = b.manifest;
        change(m);
        return CoreManifest::decode(m).releaseDigest(url, b.bundle()).digest;
    };
    const std::string base = digestWith([](JsonValue&) {});
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(base.size(), 64u);

    struct Row {
        const char* name;
        std::function<void(JsonValue&)> change;
        bool changesDigest;
    };
    // The explicit return type is needed: plain auto deduction would return a copy, and the rows
    // would then edit a temporary and leave the manifest unchanged.
    const auto macos = [](JsonValue& m) -> JsonValue& { return m["platforms"]["macos"]; };
    // The release's own sha256 has to stay out of the digest, because writeManifest computes the
    // digest first and then stores it in that member. The signing and distribution members of a
    // platform stay out as well. An absent optional flag differs from one set to false, so writing
    // appleProductionEligible as false moves the digest although the base has no such member.
    const std::vector<Row> rows = {
        {"sha256 member", [](JsonValue& m) { m["sha256"] = "different"; }, false},
        {"distributionTeamIdentifier", [&](JsonValue& m) { macos(m)["distributionTeamIdentifier"] = "ZZZZZ99999"; },
         false},
        {"distributionSigningMode", [&](JsonValue& m) { macos(m)["distributionSigningMode"] = "app-store"; }, false},
        {"distributionSha256", [&](JsonValue& m) { macos(m)["distributionSha256"] = "x"; }, false},
        {"distributionCodeDirectorySha256", [&](JsonValue& m) { macos(m)["distributionCodeDirectorySha256"] = "x"; },
         false},
        {"per-architecture digests",
         [&](JsonValue& m) {
             macos(m)["distributionCodeDirectorySha256ByArchitecture"] = {{"arm64", "x"}};
         },
         false},
        {"null optional member", [](JsonValue& m) { m["releaseChannel"] = nullptr; }, false},
        {"unknown member", [](JsonValue& m) { m["extra"] = "x"; }, false},
        {"absent arch written as unknown", [&](JsonValue& m) { macos(m)["arch"] = "unknown"; }, false},
        {"arch", [&](JsonValue& m) { macos(m)["arch"] = "x86_64"; }, true},
        {"minOS", [&](JsonValue& m) { macos(m)["minOS"] = "12"; }, true},
        {"platform binaryName", [&](JsonValue& m) { macos(m)["binaryName"] = "Frameworks/Other.framework/Other"; },
         true},
        {"platform sha256", [&](JsonValue& m) { macos(m)["sha256"] = "0"; }, true},
        {"another platform key", [&](JsonValue& m) { m["platforms"]["linux"] = macos(m); }, true},
        {"empty platforms", [](JsonValue& m) { m["platforms"] = JsonValue::object(); }, true},
        {"id", [](JsonValue& m) { m["id"] = "x"; }, true},
        {"version", [](JsonValue& m) { m["version"] = "1.2.4"; }, true},
        {"source", [](JsonValue& m) { m["source"] = "x"; }, true},
        {"license", [](JsonValue& m) { m["license"] = "x"; }, true},
        {"buildTime", [](JsonValue& m) { m["buildTime"] = "x"; }, true},
        {"xrayVersion", [](JsonValue& m) { m["xrayVersion"] = "x"; }, true},
        {"tun2socksVersion", [](JsonValue& m) { m["tun2socksVersion"] = "x"; }, true},
        {"runtimeLane", [](JsonValue& m) { m["runtimeLane"] = "x"; }, true},
        {"releaseChannel", [](JsonValue& m) { m["releaseChannel"] = "beta"; }, true},
        {"appleDistribution", [](JsonValue& m) { m["appleDistribution"] = "x"; }, true},
        {"appleProductionEligible", [](JsonValue& m) { m["appleProductionEligible"] = false; }, true},
        {"customerDistributionEligible", [](JsonValue& m) { m["customerDistributionEligible"] = false; }, true},
        {"productionBlockers", [](JsonValue& m) { m["productionBlockers"] = JsonValue::array(); }, true},
        {"productionEvidence value", [](JsonValue& m) { m["productionEvidence"]["k"] = 2; }, true},
        {"productionEvidence integer against double", [](JsonValue& m) { m["productionEvidence"]["k"] = 1.5; }, true},
        {"runtimeCapabilities",
         [](JsonValue& m) {
             m["runtimeCapabilities"] = {
                 {"schemaVersion", 1}, {"authenticatedHttpsCanaryOverLocalSocks", true}, {"abiCapabilityBit", 1}};
         },
         true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(digestWith(row.change) != base, row.changesDigest) << row.name;

    // The manifest JSON stays the same here, so a difference can come only from the notice's
    // content. Restoring the text brings the base digest back, which shows that rewriting the file
    // leaves no trace in it.
    writeFile(b.manifestDirectory() / "core.notice.txt", "Core notice, changed\n");
    EXPECT_NE(digestWith([](JsonValue&) {}), base);
    writeFile(b.manifestDirectory() / "core.notice.txt", "Core notice\n");
    EXPECT_EQ(digestWith([](JsonValue&) {}), base);
    writeFile(b.manifestDirectory() / "core.sbom.json", "{}");
    EXPECT_NE(digestWith([](JsonValue&) {}), base);
}

// Without platforms the manifest carries no separate hash entry for the executable, so the digest
// takes in the hash of the file itself.
TEST(CoreManifestTest, LegacyDigestCoversTheExecutable)
{
    CoreBundle b;
    b.manifest.erase("platforms");
    b.manifest["binaryName"] = "Frameworks/Core.framework/Core";
    const fs::path url = b.writeManifest(false);
    const CoreManifest manifest = CoreManifest::read(url);
    // Filled by releaseDigest with the executable it opened, so a caller can go on with that file
    // instead of looking it up again.
    std::optional<CoreBinaryFile> opened;
    const auto digest = manifest.releaseDigest(url, b.bundle(), &opened);
    EXPECT_EQ(digest.legacyBinarySha256, crypto::sha256Hex(b.binaryContent));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->path(), b.binaryPath());

    // The same decoded manifest gives a new digest, so the executable is read again on each call
    // and not remembered from the first.
    writeFile(b.binaryPath(), "another core");
    EXPECT_NE(manifest.releaseDigest(url, b.bundle()).digest, digest.digest);

    // Empty platforms: the executable is not covered.
    b.manifest["platforms"] = JsonValue::object();
    // An empty platforms object and an absent one part ways here: currentPlatform falls back to
    // binaryName for both, but the executable is hashed only when platforms is absent.
    EXPECT_FALSE(CoreManifest::decode(b.manifest).releaseDigest(url, b.bundle()).legacyBinarySha256);
}

TEST(CoreManifestTest, ReleaseDigestFailures)
{
    // The change runs before the manifest is written, so it can edit both files and JSON. Passing
    // false matters: with true, writeManifest would itself call releaseDigest outside the try
    // block, and the expected exception would escape.
    const auto failure = [](std::function<void(CoreBundle&)> change) -> std::string {
        CoreBundle b;
        change(b);
        const fs::path url = b.writeManifest(false);
        try {
            CoreManifest::read(url).releaseDigest(url, b.bundle());
        } catch (const TunnelCoreError& e) {
            return e.kind() == TunnelCoreError::Case::coreArtifactMissing ? "missing" : "other";
        } catch (const std::system_error&) {
            return "read error";
        }
        return "digest";
    };
    // The control case: an unchanged bundle gives a digest, so the failures below come from their
    // own edits.
    EXPECT_EQ(failure([](CoreBundle&) {}), "digest");
    EXPECT_EQ(failure([](CoreBundle& b) { fs::remove(b.manifestDirectory() / "core.notice.txt"); }), "missing");
    EXPECT_EQ(failure([](CoreBundle& b) { fs::remove(b.manifestDirectory() / "core.sbom.json"); }), "missing");
    // The file exists, but an absolute path outside the manifest's folder is reported as missing
    // and not read.
    EXPECT_EQ(failure([](CoreBundle& b) {
                  writeFile(b.temp.path() / "outside.txt", "x");
                  b.manifest["noticePath"] = (b.temp.path() / "outside.txt").string();
              }),
              "missing");
    // This target exists as well, and even lies inside the extension. Leaving the manifest's
    // folder through ".." is enough to have it reported as missing.
    EXPECT_EQ(failure([](CoreBundle& b) {
                  writeFile(b.ext / "Contents/Resources/elsewhere.json", "{}");
                  b.manifest["sbomPath"] = "../elsewhere.json";
              }),
              "missing");
    // A directory with the right name is present but cannot be read as a file, so it surfaces as a
    // std::system_error, apart from the missing case.
    EXPECT_EQ(failure([](CoreBundle& b) {
                  fs::remove(b.manifestDirectory() / "core.notice.txt");
                  fs::create_directories(b.manifestDirectory() / "core.notice.txt");
              }),
              "read error");
    EXPECT_EQ(failure([](CoreBundle& b) {
                  b.manifest.erase("platforms");
                  b.manifest["binaryName"] = "Frameworks/Missing.framework/Missing";
              }),
              "missing");
    // From Contents/Resources/CoreArtifacts this name leads to the real executable at
    // Contents/Frameworks/Core.framework/Core. It is still missing, because a name with a ".."
    // component yields no candidates.
    EXPECT_EQ(failure([](CoreBundle& b) {
                  b.manifest.erase("platforms");
                  b.manifest["binaryName"] = "../../Frameworks/Core.framework/Core";
              }),
              "missing");
}
