#include "shared/models/TunnelCoreArtifactRequest.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

const std::string sha(64, 'a');
const std::string otherSha = std::string(63, 'b') + "c";

class InstalledArtifactTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        app_ = fs::path(dir_.path().toStdString()) / "korvelVPN.app";
        extension_ = app_ / "Contents/Library/SystemExtensions/com.korvel.vpn.macos.tunnel.systemextension";
        makeBundle(app_, "com.korvel.vpn.macos");
        makeBundle(extension_, "com.korvel.vpn.macos.tunnel");
    }

    static void makeBundle(const fs::path& bundle, const std::optional<std::string>& identifier)
    {
        fs::create_directories(bundle / "Contents/Resources/CoreArtifacts");
        JsonValue info = JsonValue::object();
        if (identifier)
            info["CFBundleIdentifier"] = *identifier;
        std::ofstream(bundle / "Contents/Info.json") << writeJson(info);
    }

    static void writeManifest(const fs::path& bundle, const std::string& name, const JsonValue& manifest,
                              bool inCoreArtifacts = true)
    {
        const fs::path resources = bundle / "Contents/Resources";
        std::ofstream(resources / (inCoreArtifacts ? "CoreArtifacts" : "") / (name + ".json")) << writeJson(manifest);
    }

    static JsonValue manifest(const std::string& id, const std::string& version, const std::string& digest)
    {
        return {{"id", id}, {"version", version}, {"sha256", digest}, {"source", "bundled-xcframework"}};
    }

    std::optional<TunnelCoreArtifactRequest> xrayLookup() const
    {
        return TunnelCoreArtifactRequest::installedArtifact(
            "korvel-xray-tun2socks", {"restricted-core-manifest", "xray-core-manifest", "core-manifest"},
            platform::Bundle(app_));
    }

    QTemporaryDir dir_;
    fs::path app_;
    fs::path extension_;
};

} // namespace

TEST_F(InstalledArtifactTest, findsTheExtensionManifest)
{
    writeManifest(extension_, "review-safe-core-manifest", manifest("korvel-wireguard-baseline", "1.0.1", sha));
    const auto found = TunnelCoreArtifactRequest::installedArtifact(
        "korvel-wireguard-baseline", {"review-safe-core-manifest"}, platform::Bundle(app_));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (TunnelCoreArtifactRequest{"1.0.1", sha}));
    EXPECT_EQ(writeJson(found->encode()), R"({"version":"1.0.1","sha256":")" + sha + R"("})");
    EXPECT_FALSE(TunnelCoreArtifactRequest::installedArtifact("korvel-wireguard-baseline", {}, platform::Bundle(app_)));
}

TEST_F(InstalledArtifactTest, findsTheTunnelManifestOfAnInstalledTree)
{
    const fs::path share = fs::path(dir_.path().toStdString()) / "usr/share/korvelvpn";
    for (const auto& [name, identifier] : {std::pair<std::string, std::string>{"korvelvpn", "com.korvel.vpn.macos"},
                                           {"korvelvpn-tunnel", "com.korvel.vpn.macos.tunnel"}}) {
        fs::create_directories(share / name / "Resources/CoreArtifacts");
        std::ofstream(share / name / "Info.json") << writeJson(JsonValue{{"CFBundleIdentifier", identifier}});
    }
    std::ofstream(share / "korvelvpn-tunnel/Resources/CoreArtifacts/review-safe-core-manifest.json")
        << writeJson(manifest("korvel-wireguard-baseline", "1.0.2", sha));
    const auto found = TunnelCoreArtifactRequest::installedArtifact(
        "korvel-wireguard-baseline", {"review-safe-core-manifest"}, platform::Bundle(share / "korvelvpn"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (TunnelCoreArtifactRequest{"1.0.2", sha}));
}

TEST_F(InstalledArtifactTest, unusableManifestsAreSkipped)
{
    struct Case {
        const char* name;
        JsonValue manifest;
    };
    const std::vector<Case> unusable = {
        {"upper-case digest", manifest("korvel-xray-tun2socks", "25.6", std::string(64, 'A'))},
        {"63 characters", manifest("korvel-xray-tun2socks", "25.6", std::string(63, 'a'))},
        {"65 characters", manifest("korvel-xray-tun2socks", "25.6", std::string(65, 'a'))},
        {"letter after f", manifest("korvel-xray-tun2socks", "25.6", std::string(63, 'a') + "g")},
        {"space", manifest("korvel-xray-tun2socks", "25.6", std::string(63, 'a') + " ")},
        {"empty version", manifest("korvel-xray-tun2socks", "", sha)},
        {"other id", manifest("korvel-wireguard-baseline", "25.6", sha)},
        {"no id", {{"version", "25.6"}, {"sha256", sha}}},
        {"not json", "not a manifest"},
    };
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.name);
        if (c.manifest.is_string()) {
            std::ofstream(extension_ / "Contents/Resources/CoreArtifacts/restricted-core-manifest.json") << "{not json";
        } else {
            writeManifest(extension_, "restricted-core-manifest", c.manifest);
        }
        EXPECT_FALSE(xrayLookup());
    }

    // A later name still counts when an earlier one is unusable.
    writeManifest(extension_, "core-manifest", manifest("korvel-xray-tun2socks", " ", otherSha));
    EXPECT_EQ(xrayLookup(), (TunnelCoreArtifactRequest{" ", otherSha}));
}

TEST_F(InstalledArtifactTest, searchOrder)
{
    // CoreArtifacts wins over the resource root for the same name.
    writeManifest(extension_, "xray-core-manifest", manifest("korvel-xray-tun2socks", "root", sha), false);
    writeManifest(extension_, "xray-core-manifest", manifest("korvel-xray-tun2socks", "sub", sha));
    EXPECT_EQ(xrayLookup()->version, "sub");

    // An earlier name wins over a later one.
    writeManifest(extension_, "restricted-core-manifest", manifest("korvel-xray-tun2socks", "first", sha), false);
    EXPECT_EQ(xrayLookup()->version, "first");

    // The given bundle's own manifest wins over the extension's.
    writeManifest(app_, "core-manifest", manifest("korvel-xray-tun2socks", "app", sha));
    EXPECT_EQ(xrayLookup()->version, "app");
}

TEST_F(InstalledArtifactTest, onlyTheExactExtensionIdentifierIsSearched)
{
    makeBundle(extension_, "com.korvel.vpn.macos.Tunnel");
    writeManifest(extension_, "core-manifest", manifest("korvel-xray-tun2socks", "25.6", sha));
    EXPECT_FALSE(xrayLookup());

    // An application without an identifier searches only itself.
    makeBundle(extension_, "com.korvel.vpn.macos.tunnel");
    makeBundle(app_, std::nullopt);
    EXPECT_FALSE(xrayLookup());

    // Plug-ins are searched too.
    makeBundle(app_, "com.korvel.vpn.macos");
    fs::remove_all(extension_);
    const fs::path plugin = app_ / "Contents/PlugIns/tunnel.appex";
    makeBundle(plugin, "com.korvel.vpn.macos.tunnel");
    writeManifest(plugin, "core-manifest", manifest("korvel-xray-tun2socks", "plugin", sha));
    EXPECT_EQ(xrayLookup()->version, "plugin");
}

TEST(TunnelCoreArtifactTest, manifestNamesByArtifactId)
{
    using Names = std::vector<std::string>;
    EXPECT_EQ(TunnelCoreArtifact::manifestNames("korvel-wireguard-baseline"),
              (Names{"review-safe-core-manifest", "wireguard-core-manifest"}));
    EXPECT_EQ(TunnelCoreArtifact::manifestNames("korvel-xray-tun2socks"),
              (Names{"restricted-core-manifest", "xray-core-manifest", "core-manifest"}));
    EXPECT_TRUE(TunnelCoreArtifact::manifestNames("Korvel-xray-tun2socks").empty());
}
