#pragma once

#include "platform/vpn/VPNProfile.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::platform {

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
    // notFound when the application has no such profile.
    virtual void remove(const std::string& application, const std::string& identifier) = 0;
};

// The profiles in one JSON file (format 1), replaced atomically on every change; each call reads the file
// afresh. A file that cannot be read or parsed is never written over: every call fails (unreadable) until
// someone repairs or removes it.
class FileVPNPreferencesStore : public VPNPreferencesStore {
public:
    explicit FileVPNPreferencesStore(std::filesystem::path file);

    std::vector<VPNProfile> loadAll(const std::string& application) override;
    std::string save(const std::string& application, const VPNProfile& profile) override;
    void remove(const std::string& application, const std::string& identifier) override;

    const std::filesystem::path& file() const { return file_; }
    // <XDG config dir>/korvelvpn/vpn-profiles.json
    static std::filesystem::path defaultFile();

private:
    struct Entry {
        std::string application;
        VPNProfile profile;
    };
    std::vector<Entry> readLocked() const;
    void writeLocked(const std::vector<Entry>& entries) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

} // namespace korvel::platform
