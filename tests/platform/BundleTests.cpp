/*
 * Checks how a Bundle reads its information file, finds resources, derives its folders and picks
 * its role, in two layouts: a tree with Contents/, and an installed tree split over share, libexec
 * and lib. The fixtures build small trees in a temporary folder, and the tests point a Bundle at
 * paths in them. The main bundle is shared by the whole process, so the test that replaces it puts
 * an equal one back. The last test reads the bundles the build assembled.
 */
#include "platform/bundle/Bundle.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvel;
using namespace korvel::platform;
namespace fs = std::filesystem;

namespace {

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        app_ = fs::path(tmp_.path().toStdString()) / "korvelVPN.app";
        fs::create_directories(app_ / "Contents" / "Resources" / "Seeds");
        write(app_ / "Contents" / "Info.json",
              R"({"CFBundleIdentifier":"com.korvel.vpn.macos","Flag":true,"Count":3,"Ratio":0.5,"Text":"x"})");
        write(app_ / "Contents" / "Resources" / "manifest.json", "{}");
        write(app_ / "Contents" / "Resources" / "Seeds" / "endpoints.json", "[]");
        write(app_ / "Contents" / "Resources" / "README", "");
        // Resources/../../../secret.json leads exactly here, so a lookup that climbed out of
        // Resources would find a real file and fail the test.
        write(fs::path(tmp_.path().toStdString()) / "secret.json", "outside");
    }
    // Opening an ofstream this way truncates, so a second write replaces the whole text.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    QTemporaryDir tmp_;
    fs::path app_;
};

TEST_F(BundleTest, InfoDictionaryValuesKeepTheirTypes)
{
    Bundle bundle(app_);
    EXPECT_EQ(bundle.bundleIdentifier(), "com.korvel.vpn.macos");
    EXPECT_EQ(bundle.boolValue("Flag"), true);
    // The JSON integer 3 and the fraction 0.5 both come back as doubles; there is no separate
    // getter for whole numbers in use here.
    EXPECT_EQ(bundle.numberValue("Count"), 3.0);
    EXPECT_EQ(bundle.numberValue("Ratio"), 0.5);
    EXPECT_EQ(bundle.stringValue("Text"), "x");
    // A value of another type is not converted.
    EXPECT_EQ(bundle.boolValue("Count"), std::nullopt);
    EXPECT_EQ(bundle.stringValue("Flag"), std::nullopt);
    EXPECT_EQ(bundle.numberValue("Text"), std::nullopt);
    EXPECT_EQ(bundle.stringValue("Missing"), std::nullopt);
    EXPECT_TRUE(bundle.infoDictionary().is_object());
}

TEST_F(BundleTest, MissingOrBrokenInfoGivesAnEmptyDictionary)
{
    // The last two are valid JSON but not objects. They have to give an empty object as well, so
    // that looking up a key finds nothing instead of meeting an array or a string.
    for (const char* content : {"", "{broken", "[1,2]", "\"text\""}) {
        write(app_ / "Contents" / "Info.json", content);
        // A new Bundle for each text keeps the check independent of when a Bundle reads its file.
        Bundle bundle(app_);
        EXPECT_TRUE(bundle.infoDictionary().is_object()) << content;
        EXPECT_TRUE(bundle.infoDictionary().empty()) << content;
        EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt) << content;
    }
    fs::remove(app_ / "Contents" / "Info.json");
    EXPECT_TRUE(Bundle(app_).infoDictionary().empty());
}

TEST_F(BundleTest, ResourceLookup)
{
    Bundle bundle(app_);
    const auto resources = app_ / "Contents" / "Resources";
    EXPECT_EQ(bundle.resourcesDirectory(), resources);
    EXPECT_EQ(bundle.resourcePath("manifest", "json"), resources / "manifest.json");
    // A leading dot in the extension is not doubled, and an empty extension adds none, as README
    // shows.
    EXPECT_EQ(bundle.resourcePath("manifest", ".json"), resources / "manifest.json");
    EXPECT_EQ(bundle.resourcePath("README", ""), resources / "README");
    EXPECT_EQ(bundle.resourcePath("endpoints", "json", "Seeds"), resources / "Seeds" / "endpoints.json");
    // The file exists, but only in Seeds: a lookup without a subfolder does not search below
    // Resources.
    EXPECT_EQ(bundle.resourcePath("endpoints", "json"), std::nullopt);
    EXPECT_EQ(bundle.resourcePath("missing", "json"), std::nullopt);
    EXPECT_EQ(bundle.resourcePath("", "json"), std::nullopt);
    // Names never reach outside Resources/.
    EXPECT_EQ(bundle.resourcePath("../../../secret", "json"), std::nullopt);
    // The subfolder is held to the same limit as the name: this path too would end at the
    // secret.json beside the bundle.
    EXPECT_EQ(bundle.resourcePath("secret", "json", "../../.."), std::nullopt);
}

TEST_F(BundleTest, DirectoriesOfTheBundleTree)
{
    Bundle bundle(app_ / ""); // a trailing separator names the same bundle
    EXPECT_EQ(bundle.bundleURL(), app_);
    // SetUp creates none of the folders asked for from here on, so the answers have to come from
    // the bundle's path and not from what is on disk.
    EXPECT_EQ(bundle.builtInPlugInsDirectory(), app_ / "Contents" / "PlugIns");
    EXPECT_EQ(bundle.systemExtensionsDirectory(), app_ / "Contents" / "Library" / "SystemExtensions");
    EXPECT_EQ(bundle.privateFrameworksDirectory(), app_ / "Contents" / "Frameworks");
    EXPECT_EQ(bundle.executableDirectory(), app_ / "Contents" / "MacOS");
}

TEST(BundleRoleTest, RoleFollowsTheExactExtension)
{
    // The extension must match in case as well, so .APP is no application, and a folder merely
    // called app has no extension at all. A trailing slash does not hide the extension. The paths
    // need not exist.
    const std::pair<const char*, Bundle::Role> cases[] = {
        {"/opt/korvelVPN.app", Bundle::Role::application},
        {"/opt/korvelVPN.app/", Bundle::Role::application},
        {"/x/com.korvel.vpn.macos.tunnel.systemextension", Bundle::Role::systemExtension},
        {"/x/tunnel.SystemExtension", Bundle::Role::other},
        {"/x/korvelVPN.APP", Bundle::Role::other},
        {"/x/app", Bundle::Role::other},
        {"/x/build/tests", Bundle::Role::other},
    };
    for (const auto& [path, role] : cases)
        EXPECT_EQ(Bundle(path).role(), role) << path;
}

TEST(BundleMainTest, FoundFromTheExecutableAndReplaceable)
{
    const Bundle& original = Bundle::main();
    // A test executable does not sit in a bundle: its folder stands in for one.
    auto exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(original.bundleURL(), exe.parent_path());

    QTemporaryDir tmp;
    const auto ext = fs::path(tmp.path().toStdString()) / "tunnel.systemextension";
    fs::create_directories(ext / "Contents");
    std::ofstream(ext / "Contents" / "Info.json") << R"({"CFBundleIdentifier":"com.korvel.vpn.macos.tunnel"})";
    Bundle::setMain(std::make_shared<Bundle>(ext));
    EXPECT_EQ(Bundle::main().role(), Bundle::Role::systemExtension);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.korvel.vpn.macos.tunnel");
    EXPECT_EQ(original.bundleURL(), exe.parent_path()); // an earlier reference stays valid
    // Other tests in this process may use main too. The checks above are EXPECT, so a failed one
    // still gets here.
    Bundle::setMain(std::make_shared<Bundle>(original.bundleURL()));
}

// The installed tree: executables in libexec/korvelvpn, data in share/korvelvpn, libraries in lib/korvelvpn.
class InstalledBundleTest : public ::testing::Test {
protected:
    // Info.json lies directly in the bundle's folder, without Contents/, and the folder names have
    // no extension, so the role has to come from CFBundlePackageType.
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        prefix_ = fs::path(tmp_.path().toStdString()) / "usr";
        app_ = prefix_ / "share" / "korvelvpn" / "korvelvpn";
        tunnel_ = prefix_ / "share" / "korvelvpn" / "korvelvpn-tunnel";
        fs::create_directories(app_ / "Resources" / "brand");
        fs::create_directories(tunnel_ / "Resources" / "CoreArtifacts");
        fs::create_directories(prefix_ / "libexec" / "korvelvpn");
        write(app_ / "Info.json", R"({"CFBundleIdentifier":"com.korvel.vpn.macos","CFBundlePackageType":"APPL"})");
        write(tunnel_ / "Info.json",
              R"({"CFBundleIdentifier":"com.korvel.vpn.macos.tunnel","CFBundlePackageType":"SYSX"})");
        write(app_ / "Resources" / "brand" / "mark.svg", "<svg/>");
        write(prefix_ / "share" / "korvelvpn" / "secret.json", "outside");
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    QTemporaryDir tmp_;
    fs::path prefix_;
    fs::path app_;
    fs::path tunnel_;
};

TEST_F(InstalledBundleTest, ExecutablesFindTheirBundle)
{
    const fs::path root = tmp_.path().toStdString();
    fs::create_directories(root / "built" / "korvelVPN.app" / "Contents" / "MacOS");
    // An executable at libexec/korvelvpn/NAME belongs to share/korvelvpn/NAME when that folder
    // exists: korvelvpn-tunnel has one, korvelvpn-activate has not. None of the executables is
    // created, so the answer rests on the path and the folders around it.
    const std::pair<fs::path, fs::path> cases[] = {
        {prefix_ / "libexec" / "korvelvpn" / "korvelvpn", app_},
        {prefix_ / "libexec" / "korvelvpn" / "korvelvpn-tunnel", tunnel_},
        // No data of that name: its folder, as for any executable outside both layouts.
        {prefix_ / "libexec" / "korvelvpn" / "korvelvpn-activate", prefix_ / "libexec" / "korvelvpn"},
        {prefix_ / "libexec" / "other" / "korvelvpn", prefix_ / "libexec" / "other"},
        {prefix_ / "bin" / "korvelvpn", prefix_ / "bin"},
        {root / "built" / "korvelVPN.app" / "Contents" / "MacOS" / "korvelvpn", root / "built" / "korvelVPN.app"},
    };
    for (const auto& [executable, bundle] : cases)
        EXPECT_EQ(Bundle::bundleOfExecutable(executable), bundle) << executable;
}

TEST_F(InstalledBundleTest, DirectoriesRolesAndResources)
{
    Bundle app(app_);
    EXPECT_TRUE(app.isInstalledLayout());
    EXPECT_EQ(app.role(), Bundle::Role::application);
    EXPECT_EQ(app.bundleIdentifier(), "com.korvel.vpn.macos");
    EXPECT_EQ(app.resourcesDirectory(), app_ / "Resources");
    EXPECT_EQ(app.resourcePath("mark", "svg", "brand"), app_ / "Resources" / "brand" / "mark.svg");
    EXPECT_EQ(app.resourcePath("secret", "json", ".."), std::nullopt);
    // Both bundles lie side by side in share/korvelvpn, so the app finds the tunnel in its own
    // parent folder.
    EXPECT_EQ(app.systemExtensionsDirectory(), prefix_ / "share" / "korvelvpn");
    EXPECT_EQ(app.executableDirectory(), prefix_ / "libexec" / "korvelvpn");

    Bundle tunnel(tunnel_);
    EXPECT_EQ(tunnel.role(), Bundle::Role::systemExtension);
    // Libraries get a folder per bundle, named after it, while executables of both bundles share
    // libexec/korvelvpn.
    EXPECT_EQ(tunnel.privateFrameworksDirectory(), prefix_ / "lib" / "korvelvpn" / "korvelvpn-tunnel");

    // The package type decides only for an installed bundle, and only the known ones.
    write(tunnel_ / "Info.json", R"({"CFBundlePackageType":"FMWK"})");
    // FMWK has no role here, and the name of the tunnel's folder does not make up for it.
    EXPECT_EQ(Bundle(tunnel_).role(), Bundle::Role::other);
    const fs::path built = fs::path(tmp_.path().toStdString()) / "built";
    fs::create_directories(built / "Contents");
    write(built / "Contents" / "Info.json", R"({"CFBundlePackageType":"SYSX"})");
    // With Info.json in both places, this tree shows which layout is preferred. Its name has no
    // extension, so as a built bundle it gets no role, whatever its package type says.
    write(built / "Info.json", R"({"CFBundlePackageType":"SYSX"})");
    EXPECT_FALSE(Bundle(built).isInstalledLayout()); // Contents/ wins
    EXPECT_EQ(Bundle(built).role(), Bundle::Role::other);
    EXPECT_EQ(Bundle(built).resourcesDirectory(), built / "Contents" / "Resources");
    // Outside share/<package>/, libraries sit in the bundle's own folder.
    const fs::path loose = fs::path(tmp_.path().toStdString()) / "loose";
    fs::create_directories(loose);
    write(loose / "Info.json", "{}");
    // Without share/<package>/ above the bundle there is no prefix from which lib or libexec could
    // be derived.
    EXPECT_EQ(Bundle(loose).privateFrameworksDirectory(), loose / "Frameworks");
    EXPECT_EQ(Bundle(loose).executableDirectory(), loose);
}

TEST(BundleBuildTreeTest, TheAssembledBundlesReadAsExpected)
{
    // The build passes the Contents folder, so its parent is the bundle.
    const fs::path contents = KORVEL_TEST_BUNDLE_DIR;
    Bundle app(contents.parent_path());
    EXPECT_EQ(app.role(), Bundle::Role::application);
    EXPECT_EQ(app.bundleIdentifier(), "com.korvel.vpn.macos");
    Bundle extension(app.systemExtensionsDirectory() / "com.korvel.vpn.macos.tunnel.systemextension");
    EXPECT_EQ(extension.role(), Bundle::Role::systemExtension);
    EXPECT_EQ(extension.bundleIdentifier(), "com.korvel.vpn.macos.tunnel");
    // A missing key would give nullopt, which does not equal false: the flag has to be there, as a
    // boolean.
    EXPECT_EQ(extension.boolValue("KorvelAllowMockTunnelCore"), false);
    // Both bundles carry the service's configuration key (empty in a development build).
    for (const Bundle* bundle : {&app, &extension}) {
        // Tests only that the key is present with a string value, whatever that string is.
        EXPECT_TRUE(bundle->stringValue("KorvelTunnelConfigKeyId")) << bundle->bundleURL();
        EXPECT_TRUE(bundle->stringValue("KorvelTunnelConfigPublicKeyBase64")) << bundle->bundleURL();
    }
}

} // namespace
