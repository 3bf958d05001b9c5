#pragma once

#include "platform/json/Json.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvel::platform {

// A bundle directory laid out as "<name>.<ext>/Contents/{Info.json,MacOS,Resources,...}" (the build tree), or
// as installed: the data in "<prefix>/share/<package>/<name>/{Info.json,Resources}", the executable
// "<prefix>/libexec/<package>/<name>", private libraries under "<prefix>/lib/<package>/<name>/". A folder with an
// Info.json and no Contents/ is taken as installed.
class Bundle {
public:
    enum class Role { application, systemExtension, other };

    // path is the bundle directory (the one that holds Contents/).
    explicit Bundle(std::filesystem::path bundlePath);

    const std::filesystem::path& bundleURL() const { return path_; }
    std::optional<std::string> bundleIdentifier() const;
    // Info.json as read (an empty object when missing or unreadable).
    const JsonValue& infoDictionary() const { return info_; }
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<double> numberValue(const std::string& key) const;

    // Resources/<subdirectory>/<name>.<ext>, when the file exists.
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& extension,
                                                      const std::string& subdirectory = {}) const;
    std::filesystem::path resourcesDirectory() const;
    std::filesystem::path builtInPlugInsDirectory() const;    // Contents/PlugIns
    std::filesystem::path systemExtensionsDirectory() const;  // Contents/Library/SystemExtensions
    std::filesystem::path privateFrameworksDirectory() const; // Contents/Frameworks
    std::filesystem::path executableDirectory() const;        // Contents/MacOS
    // By the exact extension; an installed bundle by its CFBundlePackageType (APPL, SYSX).
    Role role() const;
    bool isInstalledLayout() const { return installed_; }

    // The bundle an executable belongs to, by where it lies (the executable's own folder when neither layout).
    static std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable);

    // The bundle of the running executable (found from /proc/self/exe); replaceable in tests.
    static const Bundle& main();
    static void setMain(std::shared_ptr<Bundle> bundle);

private:
    std::filesystem::path contents() const { return installed_ ? path_ : path_ / "Contents"; }

    std::filesystem::path path_;
    bool installed_ = false;
    JsonValue info_;
};

} // namespace korvel::platform
