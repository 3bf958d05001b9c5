#pragma once

#include "platform/types/Date.h"
#include "platform/vpn/VPNProfile.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvel::platform {

// What the tunnel host keeps with a stored profile besides the profile itself; loads never answer it.
struct VPNProfileRecord {
    // The user whose save created the profile; none for one stored before owners were kept.
    std::optional<uid_t> owner;
    // The application stopped its tunnel with a plain stop; the next start clears it.
    bool stoppedByApplication = false;
    // With a stop: the stop is a pause that ends then, and the tunnel starts again.
    std::optional<Date> pausedUntil;
    // Stopped by another user while the owner had no session: no table and no on-demand until the next start.
    bool takenOver = false;

    bool operator==(const VPNProfileRecord&) const = default;
};

// The system's VPN profiles, shared by applications; every call names the application whose profiles it
// touches and never sees another's. Calls are thread-safe and throw VPNPreferencesError (or what a fault of
// a test store injects).
class VPNPreferencesStore {
public:
    virtual ~VPNPreferencesStore() = default;

    // The application's profiles in the order of their first save.
    virtual std::vector<VPNProfile> loadAll(const std::string& application) = 0;
    // Stores a copy and returns its identifier: a new one for a profile without one. A profile whose
    // identifier the application does not own is refused (notFound).
    virtual std::string save(const std::string& application, const VPNProfile& profile) = 0;
    // As save, for the tunnel host: a new profile gets owner as its record's owner, and the limits of the profile's
    // owner apply. This one saves, then records the owner (a new profile whose owner cannot be recorded goes
    // again); a store with limits per owner does both in one write.
    virtual std::string saveOwned(const std::string& application, const VPNProfile& profile, uid_t owner);
    // notFound when the application has no such profile.
    virtual void remove(const std::string& application, const std::string& identifier) = 0;

    // The profile's record, which a save keeps and a removal ends; notFound when the application has no such
    // profile. A store that keeps no records answers an empty one and ignores a change.
    virtual VPNProfileRecord recordOf(const std::string& application, const std::string& identifier);
    virtual void setRecord(const std::string& application, const std::string& identifier,
                           const VPNProfileRecord& record);
};

// The profiles in one JSON file (format 1), replaced atomically on every change (a save that changes nothing
// leaves the file as it is). The file is read again only
// when it changed (another identity, size or time) or changed in the last two seconds (a change within one tick
// of the file system's clock shows no new time), so answering often costs a stat. A file that cannot be
// read or parsed is never written over: every call fails (unreadable) until someone repairs or removes it.
//
// The store is bounded, so one client cannot make every application's load fail or the host's memory grow:
// a save past a limit is refused (invalidProfile, naming whose limit) before the file is touched, and a file
// over its size is not read (unreadable). Each user other than root has limits of its own, so one allowed user
// cannot take the room of another; root's profiles and those without an owner count for the machine's alone.
class FileVPNPreferencesStore : public VPNPreferencesStore {
public:
    struct Limits {
        // Profiles of one owner other than root, of every application.
        std::size_t maximumProfilesPerOwner = 16;
        // Every profile of one owner other than root as it travels.
        std::size_t maximumBytesPerOwner = 128u << 10;
        // Profiles in the file, of every owner and application.
        std::size_t maximumProfiles = 128;
        // One profile as it travels (compact JSON).
        std::size_t maximumProfileBytes = 64u << 10;
        // Every profile of the file as it travels: root's load, which answers them all, stays inside one control
        // frame.
        std::size_t maximumTotalBytes = 768u << 10;
        // The file as written.
        std::size_t maximumFileBytes = 2u << 20;
    };

    explicit FileVPNPreferencesStore(std::filesystem::path file) : FileVPNPreferencesStore(std::move(file), Limits{}) {}
    FileVPNPreferencesStore(std::filesystem::path file, Limits limits);

    std::vector<VPNProfile> loadAll(const std::string& application) override;
    std::string save(const std::string& application, const VPNProfile& profile) override;
    std::string saveOwned(const std::string& application, const VPNProfile& profile, uid_t owner) override;
    void remove(const std::string& application, const std::string& identifier) override;
    VPNProfileRecord recordOf(const std::string& application, const std::string& identifier) override;
    void setRecord(const std::string& application, const std::string& identifier,
                   const VPNProfileRecord& record) override;

    const std::filesystem::path& file() const { return file_; }
    // <XDG config dir>/korvelvpn/vpn-profiles.json
    static std::filesystem::path defaultFile();

private:
    struct Entry {
        std::string application;
        VPNProfile profile;
        // Its compact JSON's length.
        std::size_t bytes = 0;
        VPNProfileRecord record;
    };
    // What identifies one version of the file.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool operator==(const Version&) const = default;
    };
    const std::vector<Entry>& readLocked();
    // owner: the new profile's (none: a save without one).
    std::string store(const std::string& application, const VPNProfile& profile, std::optional<uid_t> owner);
    void writeLocked(std::vector<Entry> entries);

    std::filesystem::path file_;
    Limits limits_;
    std::mutex mutex_;
    std::optional<Version> cachedVersion_;
    // The bytes cached_ was parsed from, when it was parsed.
    std::optional<std::string> cachedText_;
    std::vector<Entry> cached_;
};

} // namespace korvel::platform
