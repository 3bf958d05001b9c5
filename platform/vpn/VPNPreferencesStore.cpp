#include "platform/vpn/VPNPreferencesStore.h"

#include "platform/process/ProcessInfo.h"
#include "platform/process/SecureFile.h"
#include "platform/types/UUID.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::platform {
namespace {

constexpr int formatVersion = 1;

[[noreturn]] void unreadable(const std::string& why)
{
    throw VPNPreferencesError(VPNPreferencesError::Case::unreadable, why);
}

} // namespace

FileVPNPreferencesStore::FileVPNPreferencesStore(std::filesystem::path file) : file_(std::move(file))
{
    if (file_.empty() || !file_.has_filename())
        throw std::invalid_argument("the VPN profile store needs a file");
}

std::filesystem::path FileVPNPreferencesStore::defaultFile()
{
    auto base = ProcessInfo::configHomeDirectory();
    if (base.empty())
        return {};
    return base / "korvelvpn" / "vpn-profiles.json";
}

std::vector<FileVPNPreferencesStore::Entry> FileVPNPreferencesStore::readLocked() const
{
    std::string text;
    const int error = SecureFile::read(file_, text, true);
    if (error == ENOENT)
        return {};
    if (error)
        unreadable(std::strerror(error));
    std::vector<Entry> entries;
    try {
        const JsonValue root = parseJson(text);
        JsonObjectReader reader(root);
        if (reader.required<int>("format") != formatVersion)
            unreadable("a format this version does not know");
        const JsonValue* profiles = reader.find("profiles");
        if (!profiles || !profiles->is_array())
            unreadable("no profile list");
        for (const auto& item : *profiles) {
            JsonObjectReader entry(item);
            entries.push_back(
                {entry.required<std::string>("application"), VPNProfile::decode(entry.required<JsonValue>("profile"))});
        }
    } catch (const DecodingError& e) {
        unreadable(e.errorDescription());
    }
    return entries;
}

void FileVPNPreferencesStore::writeLocked(const std::vector<Entry>& entries) const
{
    auto profiles = JsonValue::array();
    for (const auto& entry : entries)
        profiles.push_back(JsonValue{{"application", entry.application}, {"profile", entry.profile.encode()}});
    JsonValue root = JsonValue::object();
    root["format"] = formatVersion;
    root["profiles"] = std::move(profiles);
    const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    int error = SecureFile::ensurePrivateDirectory(dir);
    if (!error)
        error = SecureFile::writeAtomically(dir, file_.filename().string(), root.dump(1), 0600);
    if (error)
        throw VPNPreferencesError(VPNPreferencesError::Case::writeFailed, std::strerror(error));
}

std::vector<VPNProfile> FileVPNPreferencesStore::loadAll(const std::string& application)
{
    std::lock_guard lock(mutex_);
    std::vector<VPNProfile> profiles;
    for (auto& entry : readLocked())
        if (entry.application == application)
            profiles.push_back(std::move(entry.profile));
    return profiles;
}

std::string FileVPNPreferencesStore::save(const std::string& application, const VPNProfile& profile)
{
    // Encoding first: bad input is refused before the file is touched.
    VPNProfile stored = profile;
    if (stored.identifier.empty())
        stored.identifier = UUID::random().uuidString();
    (void)stored.encode();
    std::lock_guard lock(mutex_);
    auto entries = readLocked();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& entry) { return entry.profile.identifier == stored.identifier; });
    if (it == entries.end() && !profile.identifier.empty())
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, profile.identifier);
    if (it != entries.end() && it->application != application)
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, profile.identifier);
    if (it == entries.end())
        entries.push_back({application, stored});
    else
        it->profile = stored;
    writeLocked(entries);
    return stored.identifier;
}

void FileVPNPreferencesStore::remove(const std::string& application, const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    auto entries = readLocked();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.application == application && entry.profile.identifier == identifier;
    });
    if (it == entries.end())
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
    entries.erase(it);
    writeLocked(entries);
}

} // namespace korvel::platform
