/*
 * Creates uniquely named directories for tests and deletes them again, either with the owning
 * object or at process exit. isolateProcessDirectories makes one root for the process, points
 * environment variables at folders below it and registers its removal. Because TMPDIR is among
 * them, TemporaryDirectory objects created afterwards with a relative prefix land inside that
 * root.
 */
#include "tests/testsupport/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvel::testing {

namespace {

std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, const std::string& prefix)
{
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return std::filesystem::path(buffer.data());
}

std::filesystem::path& processRoot()
{
    // An empty path means the process is not isolated yet. The object is constructed before the
    // exit handler is registered, so it is destroyed only after that handler has used it.
    static std::filesystem::path root;
    return root;
}

void removeProcessRoot()
{
    std::error_code ignored;
    if (!processRoot().empty())
        std::filesystem::remove_all(processRoot(), ignored);
}

} // namespace

TemporaryDirectory::TemporaryDirectory(const std::string& prefix)
    : path_(makeUniqueDirectory(std::filesystem::temp_directory_path(), prefix))
{
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void isolateProcessDirectories()
{
    // A second call changes nothing, so the root and its exit handler are set up once.
    if (!processRoot().empty())
        return;
    processRoot() = makeUniqueDirectory(std::filesystem::temp_directory_path(), "korvel-tests");
    std::atexit(removeProcessRoot);
    const std::pair<const char*, const char*> variables[] = {
        {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},   {"TMPDIR", "tmp"},         {"XDG_CONFIG_DIRS", "config-dirs"},
    };
    for (const auto& [name, folder] : variables) {
        const auto directory = processRoot() / folder;
        // The folder has to exist, since temp_directory_path() fails when TMPDIR names no
        // directory.
        std::filesystem::create_directories(directory);
        ::setenv(name, directory.c_str(), 1);
    }
    // The desktop's settings (reduce motion) must not reach the views under test: a session bus nobody listens on,
    // or the one tests/desktop/on-a-desktop.sh made for the accessibility bus alone, unless the bus is a test
    // desktop's own with its status-notifier host and nothing else (on-a-desktop.sh).
    if (const char* host = std::getenv("KORVEL_TRAY_HOST"); host && std::string_view(host) == "status-notifier")
        return;
    // A variable that is set but empty counts as unset and leads to the socket path nobody listens
    // on.
    const char* accessibilityBus = std::getenv("KORVEL_ACCESSIBILITY_BUS");
    const std::string bus = accessibilityBus && *accessibilityBus
                                ? std::string(accessibilityBus)
                                : "unix:path=" + (processRoot() / "no-session-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

} // namespace korvel::testing
