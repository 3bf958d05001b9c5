/*
 * Keeps the VPN profiles of all applications in one JSON file and caches the parsed entries
 * together with the file's identity, size and times. Reads go through readLocked, which decides
 * whether the cache still matches the file. Changes copy that list, alter the copy and hand it to
 * writeLocked, which replaces the whole file. The public methods of the file store take the mutex
 * first, because both helpers use the cache without locking. The base class versions at the end
 * serve stores that keep no records or have no combined save.
 */
#include "platform/vpn/VPNPreferencesStore.h"

#include "platform/log/Logger.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/SecureFile.h"
#include "platform/types/UUID.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

namespace korvel::platform {
namespace {

// Written by writeLocked and compared for equality by readLocked, so a file with any other number
// is refused, not converted.
constexpr int formatVersion = 1;

// Callers go on without a return after this call, so it must throw on every path.
[[noreturn]] void unreadable(const std::string& why)
{
    throw VPNPreferencesError(VPNPreferencesError::Case::unreadable, why);
}

// Shares the invalidProfile case with other bad input; the "too large: " prefix tells the two
// apart.
[[noreturn]] void tooLarge(const std::string& why)
{
    throw VPNPreferencesError(VPNPreferencesError::Case::invalidProfile, "too large: " + why);
}

// The cast comes before the multiplication so that the product is 64 bits wide. 3 s and 5 ns give
// 3000000005.
std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool changedRecently(const struct stat& st)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change time ahead of the clock gives a negative difference and counts as recent too, so a
    // clock set back leads to extra reads, not to a stale cache.
    return nanoseconds(now) - nanoseconds(st.st_ctim) < 2'000'000'000;
}

} // namespace

FileVPNPreferencesStore::FileVPNPreferencesStore(std::filesystem::path file, Limits limits)
    : file_(std::move(file)), limits_(limits)
{
    // A path ending in a slash has no file name and is refused like an empty one, since
    // writeLocked needs both a directory and a name.
    if (file_.empty() || !file_.has_filename())
        throw std::invalid_argument("the VPN profile store needs a file");
}

// Without a configuration directory the result is an empty path, which the constructor refuses, so
// callers have to check for it.
std::filesystem::path FileVPNPreferencesStore::defaultFile()
{
    auto base = ProcessInfo::configHomeDirectory();
    if (base.empty())
        return {};
    return base / "korvelvpn" / "vpn-profiles.json";
}

// Needs mutex_ held. The reference is to cached_ and holds only until the next read or write, so
// methods that change entries copy the list first.
const std::vector<FileVPNPreferencesStore::Entry>& FileVPNPreferencesStore::readLocked()
{
    struct stat st {};
    // Clears all three together, so that neither a version nor a text is left describing entries
    // that are gone.
    const auto forget = [this] {
        cachedVersion_.reset();
        cachedText_.reset();
        cached_.clear();
    };
    if (::lstat(file_.c_str(), &st) != 0) {
        const int error = errno;
        forget();
        // Only a missing file means an empty store. Any other failure must throw: a save that took
        // it for an empty list would overwrite the profiles already there.
        if (error != ENOENT)
            unreadable(std::strerror(error));
        return cached_;
    }
    // Taken before the bytes are read. If the file is replaced in between, the cache carries the
    // older version, the next lstat differs and the file is read again.
    const Version version{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    if (cachedVersion_ == version)
        return cached_;
    cachedVersion_.reset();

    std::string text;
    const int error = SecureFile::read(file_, text, true, limits_.maximumFileBytes);
    if (error)
        forget();
    // The file can vanish between lstat and the read; that counts as an empty store as well.
    if (error == ENOENT)
        return cached_;
    if (error == EFBIG)
        unreadable("the file is larger than " + std::to_string(limits_.maximumFileBytes) + " bytes");
    if (error)
        unreadable(std::strerror(error));
    // A file changed moments ago (each save and start writes it) is read again, but only parsed when its bytes
    // are not the ones the entries held were parsed from.
    if (cachedText_ && *cachedText_ == text) {
        if (!changedRecently(st))
            cachedVersion_ = version;
        return cached_;
    }
    forget();
    // Filled apart from the cache, so an error halfway through the list leaves the cache empty,
    // not partly filled.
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
            const auto& encoded = entry.required<JsonValue>("profile");
            VPNProfileRecord record;
            // This field and the three after it are optional: an absent one leaves the record's
            // default, while one of the wrong type refuses the whole file.
            if (const auto* owner = entry.find("owner")) {
                // The unsigned check refuses negative numbers and fractions. The largest uid_t is
                // refused too, as it stands for "no user"; with 32 bits, 4294967294 is the last
                // one accepted.
                if (!owner->is_number_unsigned() || owner->get<std::uint64_t>() >= static_cast<uid_t>(-1))
                    unreadable("a profile's owner is not a user id");
                record.owner = static_cast<uid_t>(owner->get<std::uint64_t>());
            }
            if (const auto* stopped = entry.find("stoppedByApplication")) {
                if (!stopped->is_boolean())
                    unreadable("a profile's stop is not true or false");
                record.stoppedByApplication = stopped->get<bool>();
            }
            if (const auto* takenOver = entry.find("takenOver")) {
                if (!takenOver->is_boolean())
                    unreadable("a profile's takeover is not true or false");
                record.takenOver = takenOver->get<bool>();
            }
            if (const auto* until = entry.find("pausedUntil")) {
                if (!until->is_number() || !std::isfinite(until->get<double>()))
                    unreadable("a profile's pause end is not a time");
                record.pausedUntil = Date::fromUnixSeconds(until->get<double>());
            }
            // The size is measured with writeJson as in store, so stored and new profiles count
            // alike towards the limits.
            entries.push_back({entry.required<std::string>("application"), VPNProfile::decode(encoded),
                               writeJson(encoded).size(), record});
        }
    } catch (const DecodingError& e) {
        unreadable(e.errorDescription());
    }
    cached_ = std::move(entries);
    cachedText_ = std::move(text);
    // A file changed moments ago may change again within the same tick of the file system's clock, unseen: it
    // is read again until its change has aged.
    if (!changedRecently(st))
        cachedVersion_ = version;
    return cached_;
}

// Needs mutex_ held. Takes the list by value because cached_ is cleared before the write. The size
// check comes ahead of that, so a refused list leaves file and cache as they were.
void FileVPNPreferencesStore::writeLocked(std::vector<Entry> entries)
{
    auto profiles = JsonValue::array();
    for (const auto& entry : entries) {
        JsonValue item{{"application", entry.application}, {"profile", entry.profile.encode()}};
        if (entry.record.owner)
            item["owner"] = static_cast<std::uint64_t>(*entry.record.owner);
        // False flags and unset values are left out; readLocked gives them back as defaults.
        if (entry.record.stoppedByApplication)
            item["stoppedByApplication"] = true;
        if (entry.record.pausedUntil)
            item["pausedUntil"] = entry.record.pausedUntil->timeIntervalSince1970();
        if (entry.record.takenOver)
            item["takenOver"] = true;
        profiles.push_back(std::move(item));
    }
    JsonValue root = JsonValue::object();
    root["format"] = formatVersion;
    root["profiles"] = std::move(profiles);
    const auto text = root.dump(1);
    // A file the next read would refuse is never written.
    if (text.size() > limits_.maximumFileBytes)
        tooLarge("the profiles would take " + std::to_string(text.size()) + " bytes of the store's " +
                 std::to_string(limits_.maximumFileBytes));
    // A bare file name has an empty parent path, which here means the current directory.
    const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    // Whatever happens now, the next read looks at the file again.
    cachedVersion_.reset();
    cachedText_.reset();
    cached_.clear();
    int error = SecureFile::ensurePrivateDirectory(dir);
    if (!error)
        error = SecureFile::writeAtomically(dir, file_.filename().string(), text, 0600);
    if (error)
        throw VPNPreferencesError(VPNPreferencesError::Case::writeFailed, std::strerror(error));
    struct stat st {};
    // The entries are kept only if the file's change has already aged. Otherwise the cache stays
    // empty and the next read parses the file.
    if (::lstat(file_.c_str(), &st) == 0 && !changedRecently(st)) {
        cached_ = std::move(entries);
        cachedVersion_ = Version{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    }
}

std::vector<VPNProfile> FileVPNPreferencesStore::loadAll(const std::string& application)
{
    std::lock_guard lock(mutex_);
    std::vector<VPNProfile> profiles;
    for (const auto& entry : readLocked())
        if (entry.application == application)
            profiles.push_back(entry.profile);
    return profiles;
}

std::string FileVPNPreferencesStore::save(const std::string& application, const VPNProfile& profile)
{
    return store(application, profile, std::nullopt);
}

std::string FileVPNPreferencesStore::saveOwned(const std::string& application, const VPNProfile& profile, uid_t owner)
{
    return store(application, profile, owner);
}

// An empty identifier creates a profile under a new UUID; a given one must already exist for this
// application. The limits are checked on the list as it would be after the save, and an exception
// leaves the file's old content in force.
std::string FileVPNPreferencesStore::store(const std::string& application, const VPNProfile& profile,
                                           std::optional<uid_t> owner)
{
    // Encoding first: bad input is refused before the file is touched.
    VPNProfile stored = profile;
    if (stored.identifier.empty())
        stored.identifier = UUID::random().uuidString();
    const auto bytes = writeJson(stored.encode()).size();
    if (bytes > limits_.maximumProfileBytes)
        tooLarge("a profile of " + std::to_string(bytes) + " bytes; at most " +
                 std::to_string(limits_.maximumProfileBytes));
    std::lock_guard lock(mutex_);
    auto entries = readLocked();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& entry) { return entry.profile.identifier == stored.identifier; });
    if (it == entries.end() && !profile.identifier.empty())
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, profile.identifier);
    // Identifiers are looked up across all applications. One held by another application gets the
    // same answer as an unknown one, so its existence is not revealed.
    if (it != entries.end() && it->application != application)
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, profile.identifier);
    // The file holds it already: a durable write is the slowest part of a save.
    if (it != entries.end() && it->profile == stored)
        return stored.identifier;
    // An update keeps the existing record, owner included; the owner passed in counts only for a
    // new profile.
    VPNProfileRecord record = it != entries.end() ? it->record : VPNProfileRecord{};
    if (it == entries.end())
        record.owner = owner;
    // Root's and those without an owner count for the machine's limits alone.
    const uid_t whose = record.owner.value_or(0);
    // The sums start with the profile being saved and skip its old entry. With others of 300 and
    // 200 bytes, an update from 100 to 150 bytes gives a total of 650.
    std::size_t count = 1;
    std::size_t total = bytes;
    std::size_t ownCount = 1;
    std::size_t ownTotal = bytes;
    for (auto other = entries.begin(); other != entries.end(); ++other) {
        if (other == it)
            continue;
        ++count;
        total += other->bytes;
        if (other->record.owner.value_or(0) == whose) {
            ++ownCount;
            ownTotal += other->bytes;
        }
    }
    const auto user = "uid " + std::to_string(whose);
    // Counts are checked only for new profiles, as an update adds none. With a limit of 3, a
    // fourth makes ownCount 4 and is refused. The byte limits apply to updates too, because those
    // can grow.
    if (whose != 0 && it == entries.end() && ownCount > limits_.maximumProfilesPerOwner)
        tooLarge(user + " has its most profiles (" + std::to_string(limits_.maximumProfilesPerOwner) + ")");
    if (whose != 0 && ownTotal > limits_.maximumBytesPerOwner)
        tooLarge("the profiles of " + user + " would take " + std::to_string(ownTotal) + " bytes; at most " +
                 std::to_string(limits_.maximumBytesPerOwner));
    if (it == entries.end() && count > limits_.maximumProfiles)
        tooLarge("the store holds its most profiles of every user (" + std::to_string(limits_.maximumProfiles) + ")");
    if (total > limits_.maximumTotalBytes)
        tooLarge("the profiles of every user would take " + std::to_string(total) + " bytes; at most " +
                 std::to_string(limits_.maximumTotalBytes));
    // Adding to the vector can invalidate the iterator, so it must not be used after this point.
    if (it == entries.end())
        entries.push_back({application, stored, bytes, record});
    else
        *it = Entry{application, stored, bytes, record};
    const auto identifier = stored.identifier;
    writeLocked(std::move(entries));
    return identifier;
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
    writeLocked(std::move(entries));
}

VPNProfileRecord FileVPNPreferencesStore::recordOf(const std::string& application, const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    for (const auto& entry : readLocked())
        if (entry.application == application && entry.profile.identifier == identifier)
            return entry.record;
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
}

// Replaces the whole record, so a caller changing one field starts from recordOf. The limits in
// store are not checked here, only the file size in writeLocked.
void FileVPNPreferencesStore::setRecord(const std::string& application, const std::string& identifier,
                                        const VPNProfileRecord& record)
{
    std::lock_guard lock(mutex_);
    auto entries = readLocked();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.application == application && entry.profile.identifier == identifier;
    });
    if (it == entries.end())
        throw VPNPreferencesError(VPNPreferencesError::Case::notFound, identifier);
    // An unchanged record costs no file write.
    if (it->record == record)
        return;
    it->record = record;
    writeLocked(std::move(entries));
}

// For stores without records: every profile gets an empty one, and an unknown identifier is not
// reported.
VPNProfileRecord VPNPreferencesStore::recordOf(const std::string&, const std::string&)
{
    return {};
}

// Drops the record without an error, so saveOwned on such a store succeeds but keeps no owner.
void VPNPreferencesStore::setRecord(const std::string&, const std::string&, const VPNProfileRecord&) {}

// Saves first and sets the owner in a second step, so the profile exists for a moment without one.
// The file store overrides this to do both in a single write under its lock.
std::string VPNPreferencesStore::saveOwned(const std::string& application, const VPNProfile& profile, uid_t owner)
{
    // Tested on the profile passed in, since save returns an identifier in both cases. An existing
    // profile keeps the owner it has.
    const bool created = profile.identifier.empty();
    auto identifier = save(application, profile);
    if (!created)
        return identifier;
    try {
        auto record = recordOf(application, identifier);
        record.owner = owner;
        setRecord(application, identifier, record);
    } catch (...) {
        // A new profile nobody owns could be taken by anyone: it goes again.
        try {
            remove(application, identifier);
        } catch (const std::exception& error) {
            // Only logged, so that the caller gets the error that made setting the owner fail,
            // rethrown below, and not the one from the cleanup.
            Logger("com.korvel.vpn", "VPNService")
                .error(std::string("A VPN profile without its owner could not be removed: ") + error.what());
        }
        throw;
    }
    return identifier;
}

} // namespace korvel::platform
