#pragma once

#include "platform/keychain/Keychain.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvel::platform {

// A keychain kept as one file per item in a private directory (0700, files 0600). Every write goes through
// a temporary file, fsync and rename, so an interrupted write leaves the old item or the new one. File
// names are the hex SHA-256 of the item's key: no service or account text ever reaches a path. A lock file
// serialises processes that share the directory; one that is not our own regular file is replaced.
// Item files are opened without blocking or following links and read only when they are our own regular files
// (one of ours with a looser mode is tightened to 0600 and used); anything else under an item's name is an
// unreadable item and never fails calls about other items.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path directory);
    ~FileKeychain() override;
    FileKeychain(const FileKeychain&) = delete;
    FileKeychain& operator=(const FileKeychain&) = delete;

    KeychainStatus add(const KeychainItemAttributes& attributes, const Bytes& data) override;
    KeychainStatus copyData(const KeychainQuery& query, Bytes& out) override;
    KeychainStatus copyAll(const KeychainQuery& query, bool withData, std::vector<KeychainItem>& out) override;
    KeychainStatus update(const KeychainQuery& query, const KeychainUpdate& changes) override;
    KeychainStatus remove(const KeychainQuery& query) override;
    // Renames the item's file to its name + ".corrupt" (".corrupt.1", ".corrupt.2"... when that is taken; an
    // older copy is never replaced), whatever the file is.
    KeychainStatus setAside(const KeychainQuery& query) override;
    // Any of those copies: the item's name + ".corrupt" or ".corrupt.<n>".
    bool holdsSetAside(const KeychainQuery& query) override;

    const std::filesystem::path& directory() const { return directory_; }
    // keychainSuccess when the directory is usable; otherwise the status every call answers (retried per call).
    KeychainStatus openStatus();

    static std::string fileName(const std::string& service, const std::string& account,
                                const std::optional<std::string>& accessGroup);
    // The item stored in one file's content; nullopt when it is not a well-formed item.
    static std::optional<KeychainItem> decodeItem(const std::string& content);
    // errno of a failed file operation as the status callers see.
    static KeychainStatus statusFromErrno(int error);

    // The largest item file read or written (an item's data is a few kilobytes at most): a larger file is
    // unreadable, a larger item refused (keychainParam).
    static constexpr std::size_t maximumItemBytes = 1u << 20;

private:
    struct Scan {
        std::vector<std::pair<std::string, KeychainItem>> items; // file name, item (with data), stable order
        std::set<std::string> unreadable;                        // item files that are damaged: do not decode
        std::set<std::string> foreign;                           // intact files of another user: left alone
        std::set<std::string> failed;                            // files a passing error kept from being read
        KeychainStatus status = keychainSuccess;
    };
    class Lock;

    KeychainStatus openLocked();
    // Every item file, or only the one named when a call concerns a single item.
    Scan scan(const std::optional<std::string>& only = std::nullopt) const;
    // The one file a query can match, when it names the account and the access group.
    static std::optional<std::string> exactName(const KeychainQuery& query);
    KeychainStatus write(const KeychainItem& item) const;
    // Why the query cannot be answered from the items that were read: keychainNoAccessForItem or keychainIO when
    // the file it names exactly is another user's or could not be read now, keychainDecode when it is damaged,
    // keychainIO for a query of several items while any file could not be read now; keychainSuccess otherwise.
    static KeychainStatus unusableStatus(const Scan& scan, const KeychainQuery& query);

    std::filesystem::path directory_;
    std::mutex mutex_;
    int lockFd_ = -1;
    // The items of the files read so far, with the bytes each was decoded from: a file read again as it was is
    // not parsed again. Only for files that are still there; used under the lock.
    mutable std::map<std::string, std::pair<std::string, KeychainItem>> decoded_;
};

} // namespace korvel::platform
