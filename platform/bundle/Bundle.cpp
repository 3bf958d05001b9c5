/*
 * Works out where the parts of a bundle lie, in a build tree or an installed prefix, and answers
 * typed questions about its Info.json. The constructor fixes the path, then the layout, then the
 * JSON; the directory getters only join paths from the first two, while resourcePath() also looks
 * at the disk. One bundle stands for the running process: main() builds it on first use from the
 * executable's location and setMain() replaces it, both under one mutex.
 */
#include "platform/bundle/Bundle.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace korvel::platform {

namespace {

// A missing file, text that does not parse and a top level that is no object, such as [1], all
// give an empty object, so the lookups by key can count on one.
JsonValue readInfo(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return JsonValue::object();
    std::stringstream text;
    text << in.rdbuf();
    JsonValue info;
    try {
        info = parseJson(text.str());
    } catch (const DecodingError&) {
        return JsonValue::object();
    }
    if (!info.is_object())
        return JsonValue::object();
    return info;
}

// With an error code the call does not throw: a path that cannot be examined counts as no
// directory.
bool isDirectory(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool isRegularFile(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// "<prefix>/share/<package>/<name>" gives {prefix, package, name}.
std::optional<std::array<std::filesystem::path, 3>> installedParts(const std::filesystem::path& bundle)
{
    const auto package = bundle.parent_path();
    const auto share = package.parent_path();
    if (!bundle.has_filename() || !package.has_filename() || share.filename() != "share")
        return std::nullopt;
    return std::array<std::filesystem::path, 3>{share.parent_path(), package.filename(), bundle.filename()};
}

struct MainState {
    std::mutex mutex;
    std::shared_ptr<Bundle> current;
    // main() hands out references, so replaced bundles stay alive.
    std::vector<std::shared_ptr<Bundle>> retired;
};

// Never deleted, so references from main() also hold while static objects are destroyed at exit.
MainState& mainState()
{
    static MainState* state = new MainState;
    return *state;
}

} // namespace

Bundle::Bundle(std::filesystem::path bundlePath) : path_(bundlePath.lexically_normal())
{
    // "/opt/x.app/" has an empty last part, which would hide the name and extension from role()
    // and installedParts(); its parent is "/opt/x.app".
    if (!path_.has_filename() && path_.has_parent_path() && path_ != path_.root_path())
        path_ = path_.parent_path();
    installed_ = !isDirectory(path_ / "Contents") && isRegularFile(path_ / "Info.json");
    // contents() depends on installed_, so the layout must be settled first.
    info_ = readInfo(contents() / "Info.json");
}

// A bundle executable lives in <bundle>/Contents/MacOS/; an installed one in <prefix>/libexec/<package>/ with its
// data in <prefix>/share/<package>/<name>/; anything else counts its own folder as the bundle.
std::filesystem::path Bundle::bundleOfExecutable(const std::filesystem::path& executable)
{
    auto folder = executable.parent_path();
    auto contents = folder.parent_path();
    if (folder.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    // /usr/libexec/pkg/tool leads to /usr/share/pkg/tool, but only if Info.json lies there;
    // otherwise the result is /usr/libexec/pkg.
    if (contents.filename() == "libexec" && folder.has_filename() && executable.has_filename()) {
        auto data = contents.parent_path() / "share" / folder.filename() / executable.filename();
        if (isRegularFile(data / "Info.json"))
            return data;
    }
    return folder;
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    return stringValue("CFBundleIdentifier");
}

// A value of another type reads like a missing key; nothing is converted.
std::optional<std::string> Bundle::stringValue(const std::string& key) const
{
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> Bundle::boolValue(const std::string& key) const
{
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<double> Bundle::numberValue(const std::string& key) const
{
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::optional<std::filesystem::path> Bundle::resourcePath(const std::string& name, const std::string& extension,
                                                          const std::string& subdirectory) const
{
    if (name.empty())
        return std::nullopt;
    std::string file = name;
    if (!extension.empty())
        file += (extension.front() == '.' ? "" : ".") + extension;
    const auto base = resourcesDirectory();
    auto candidate = subdirectory.empty() ? base / file : base / subdirectory / file;
    candidate = candidate.lexically_normal();
    // Names never lead out of Resources/.
    auto relative = candidate.lexically_relative(base);
    // Normalising has folded the dots, so "../Info" with "json" gives ../Info.json and is refused,
    // while "a/../b" passes. An absolute name replaces the base when joined; outside the base it
    // shows up here as a leading ".." or, against a relative base, as an empty path.
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    std::error_code error;
    if (!std::filesystem::exists(candidate, error))
        return std::nullopt;
    return candidate;
}

std::filesystem::path Bundle::resourcesDirectory() const
{
    return contents() / "Resources";
}

std::filesystem::path Bundle::builtInPlugInsDirectory() const
{
    return contents() / "PlugIns";
}

std::filesystem::path Bundle::systemExtensionsDirectory() const
{
    // Installed bundles of one package lie side by side.
    if (installed_)
        return path_.parent_path();
    return path_ / "Contents" / "Library" / "SystemExtensions";
}

std::filesystem::path Bundle::privateFrameworksDirectory() const
{
    // /usr/share/pkg/tool has its libraries in /usr/lib/pkg/tool. An installed folder that lies
    // outside a share tree uses its own Frameworks folder.
    if (installed_) {
        // Libraries are architecture-dependent, so they do not live with the data.
        if (auto parts = installedParts(path_))
            return (*parts)[0] / "lib" / (*parts)[1] / (*parts)[2];
        return path_ / "Frameworks";
    }
    return path_ / "Contents" / "Frameworks";
}

std::filesystem::path Bundle::executableDirectory() const
{
    if (installed_) {
        // The third part is left out, as the executables of one package share a folder: the
        // reverse of bundleOfExecutable().
        if (auto parts = installedParts(path_))
            return (*parts)[0] / "libexec" / (*parts)[1];
        return path_;
    }
    return path_ / "Contents" / "MacOS";
}

Bundle::Role Bundle::role() const
{
    const auto extension = path_.extension();
    if (extension == ".app")
        return Role::application;
    if (extension == ".systemextension")
        return Role::systemExtension;
    if (installed_) {
        // An absent type is nullopt and equals neither string, so the role is then other.
        const auto type = stringValue("CFBundlePackageType");
        if (type == "APPL")
            return Role::application;
        if (type == "SYSX")
            return Role::systemExtension;
    }
    return Role::other;
}

const Bundle& Bundle::main()
{
    auto& state = mainState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Building under the lock lets concurrent first callers share one bundle. If the link cannot
    // be read, the working directory serves as the bundle.
    if (!state.current) {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        state.current =
            std::make_shared<Bundle>(error ? std::filesystem::current_path(error) : bundleOfExecutable(executable));
    }
    return *state.current;
}

// A null bundle leaves current empty, so the next main() finds one from the executable again.
void Bundle::setMain(std::shared_ptr<Bundle> bundle)
{
    auto& state = mainState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.current)
        state.retired.push_back(std::move(state.current));
    state.current = std::move(bundle);
}

} // namespace korvel::platform
