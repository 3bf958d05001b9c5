#include "platform/keychain/FileKeychain.h"

#include "platform/json/Json.h"
#include "platform/process/SecureFile.h"
#include "platform/text/Text.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

constexpr std::string_view itemSuffix = ".item";
constexpr std::string_view lockName = ".lock";

Date now()
{
    using namespace std::chrono;
    return Date::fromUnixSeconds(duration<double>(system_clock::now().time_since_epoch()).count());
}

void appendField(std::string& key, std::string_view field)
{
    auto length = static_cast<std::uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        key.push_back(static_cast<char>((length >> shift) & 0xff));
    key.append(field);
}

std::string encodeItem(const KeychainItem& item)
{
    const auto& a = item.attributes;
    JsonValue j = JsonValue::object();
    j["service"] = a.service;
    j["account"] = a.account;
    if (a.accessGroup)
        j["accessGroup"] = *a.accessGroup;
    j["accessibility"] = rawValue(a.accessibility);
    j["synchronizable"] = a.synchronizable;
    if (a.label)
        j["label"] = *a.label;
    j["creationDate"] = a.creationDate.secondsSinceReferenceDate;
    j["modificationDate"] = a.modificationDate.secondsSinceReferenceDate;
    j["data"] = text::base64Encode(item.data.value_or(Bytes{}));
    return j.dump(); // throws type_error for text that is not UTF-8
}

bool isOwnRegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The lock file's descriptor, or -errno. A lock that is a link, a FIFO, a directory, another user's file or
// one we may not open would make every call fail or hang, so it is replaced (our directory is private).
int openLockFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 && isOwnRegularFile(fd)) {
        ::fchmod(fd, 0600);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return -(error.value() ? error.value() : EIO);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    if (!isOwnRegularFile(fd)) {
        ::close(fd);
        return -EPERM;
    }
    return fd;
}

// What an item file's read error says about the file itself: it is not a regular file of a size an item has.
bool isDamage(int error)
{
    return error == ELOOP || error == EINVAL || error == EFBIG || error == EMSGSIZE || error == EISDIR ||
           error == ENXIO;
}

// An item file of ours that is not 0600 is made so; EPERM when it is another user's.
int tightenOwnItem(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Ours but closed even to us (0000): only its mode can change, and in our private folder nobody else can
        // swap the name between the look and the change.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return errno;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return EPERM;
        return ::chmod(path.c_str(), 0600) == 0 ? 0 : errno;
    }
    if (fd < 0)
        return errno;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_uid != ::geteuid())
        error = EPERM;
    else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        error = errno;
    ::close(fd);
    return error;
}

} // namespace

std::optional<KeychainItem> FileKeychain::decodeItem(const std::string& content)
{
    JsonValue j;
    try {
        j = parseJson(content);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    if (!j.is_object())
        return std::nullopt;
    auto string = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    KeychainItem item;
    auto& a = item.attributes;
    const auto* service = string("service");
    const auto* account = string("account");
    const auto* accessibility = string("accessibility");
    const auto* data = string("data");
    auto created = number("creationDate");
    auto modified = number("modificationDate");
    auto sync = j.find("synchronizable");
    if (!service || !account || !accessibility || !data || !created || !modified || sync == j.end() ||
        !sync->is_boolean())
        return std::nullopt;
    auto level = keychainAccessibilityFromRawValue(*accessibility);
    auto bytes = text::base64Decode(*data);
    if (!level || !bytes)
        return std::nullopt;
    a.service = *service;
    a.account = *account;
    if (j.contains("accessGroup")) {
        const auto* group = string("accessGroup");
        if (!group)
            return std::nullopt;
        a.accessGroup = *group;
    }
    if (j.contains("label")) {
        const auto* label = string("label");
        if (!label)
            return std::nullopt;
        a.label = *label;
    }
    a.accessibility = *level;
    a.synchronizable = sync->get<bool>();
    a.creationDate = Date{*created};
    a.modificationDate = Date{*modified};
    item.data = std::move(*bytes);
    return item;
}

// Holds both the in-process mutex and the inter-process file lock (flock does not exclude threads that
// share one descriptor).
class FileKeychain::Lock {
public:
    explicit Lock(FileKeychain& owner) : guard_(owner.mutex_), status_(owner.openLocked()), fd_(owner.lockFd_)
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~Lock()
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_UN);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // keychainSuccess once the store's directory is usable.
    KeychainStatus status() const { return status_; }

private:
    std::lock_guard<std::mutex> guard_;
    KeychainStatus status_;
    int fd_;
};

FileKeychain::FileKeychain(std::filesystem::path directory) : directory_(std::move(directory))
{
    if (sodium_init() < 0)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    openLocked();
}

FileKeychain::~FileKeychain()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

KeychainStatus FileKeychain::statusFromErrno(int error)
{
    if (error == 0)
        return keychainSuccess;
    // A store the caller has no right to use is one that would need someone's consent.
    if (error == EACCES || error == EPERM)
        return keychainInteractionNotAllowed;
    return keychainIO;
}

KeychainStatus FileKeychain::openLocked()
{
    if (lockFd_ >= 0)
        return keychainSuccess;
    if (int error = SecureFile::ensurePrivateDirectory(directory_))
        return statusFromErrno(error);
    int fd = openLockFile(directory_ / lockName);
    if (fd < 0)
        return statusFromErrno(-fd);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Leftovers of interrupted writes may hold secrets of items deleted since.
    SecureFile::removeStaleTemporaries(directory_);
    ::flock(fd, LOCK_UN);
    lockFd_ = fd;
    return keychainSuccess;
}

KeychainStatus FileKeychain::openStatus()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return openLocked();
}

std::string FileKeychain::fileName(const std::string& service, const std::string& account,
                                   const std::optional<std::string>& accessGroup)
{
    std::string key = "keychain-item-v1";
    appendField(key, service);
    appendField(key, account);
    if (accessGroup) {
        key.push_back('\1');
        appendField(key, *accessGroup);
    } else {
        key.push_back('\0');
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex) + std::string(itemSuffix);
}

std::optional<std::string> FileKeychain::exactName(const KeychainQuery& query)
{
    if (!query.account || !query.accessGroup)
        return std::nullopt;
    return fileName(query.service, *query.account, query.accessGroup);
}

FileKeychain::Scan FileKeychain::scan(const std::optional<std::string>& only) const
{
    Scan result;
    std::vector<std::string> names;
    if (only) {
        names.push_back(*only);
    } else {
        DIR* handle = ::opendir(directory_.c_str());
        if (!handle) {
            result.status = statusFromErrno(errno);
            return result;
        }
        while (dirent* entry = ::readdir(handle)) {
            std::string name = entry->d_name;
            if (name.starts_with('.') || !name.ends_with(itemSuffix))
                continue;
            names.push_back(std::move(name));
        }
        ::closedir(handle);
    }
    for (const auto& name : names) {
        std::string text;
        // Only our own private regular files are items. Anything else under an item's name (a FIFO, a
        // directory, a symlink, one larger than any item) is damaged, so it neither blocks nor fails the calls about
        // other items. An item of ours whose mode was loosened (a backup put back) is tightened and read; one of
        // another user is left alone; a file a passing error (no descriptors left, I/O) kept from being read is tried
        // again next time.
        int error = SecureFile::read(directory_ / name, text, true, maximumItemBytes);
        if (error == EPERM || error == EACCES) {
            error = tightenOwnItem(directory_ / name);
            if (!error)
                error = SecureFile::read(directory_ / name, text, true, maximumItemBytes);
        }
        if (error) {
            decoded_.erase(name);
            if (error == ENOENT)
                continue;
            if (error == EPERM || error == EACCES)
                result.foreign.insert(name);
            else if (isDamage(error))
                result.unreadable.insert(name);
            else
                result.failed.insert(name);
            continue;
        }
        if (const auto known = decoded_.find(name); known != decoded_.end() && known->second.first == text) {
            result.items.emplace_back(name, known->second.second);
            continue;
        }
        auto item = decodeItem(text);
        // A file under another item's name was not written by us; it is as unreadable as a damaged one.
        if (!item ||
            fileName(item->attributes.service, item->attributes.account, item->attributes.accessGroup) != name) {
            decoded_.erase(name);
            result.unreadable.insert(name);
            continue;
        }
        decoded_.insert_or_assign(name, std::pair{std::move(text), *item});
        result.items.emplace_back(name, std::move(*item));
    }
    if (!only)
        std::erase_if(decoded_, [&](const auto& known) {
            return std::find(names.begin(), names.end(), known.first) == names.end();
        });
    std::sort(result.items.begin(), result.items.end(), [](const auto& l, const auto& r) {
        if (l.second.attributes.creationDate != r.second.attributes.creationDate)
            return l.second.attributes.creationDate < r.second.attributes.creationDate;
        return l.first < r.first;
    });
    return result;
}

KeychainStatus FileKeychain::unusableStatus(const Scan& scan, const KeychainQuery& query)
{
    if (!query.account)
        return scan.failed.empty() ? keychainSuccess : keychainIO;
    const auto name = fileName(query.service, *query.account, query.accessGroup);
    if (scan.foreign.contains(name))
        return keychainNoAccessForItem;
    if (scan.failed.contains(name))
        return keychainIO;
    return scan.unreadable.contains(name) ? keychainDecode : keychainSuccess;
}

KeychainStatus FileKeychain::write(const KeychainItem& item) const
{
    std::string text;
    try {
        text = encodeItem(item);
    } catch (const nlohmann::json::exception&) {
        return keychainParam;
    }
    if (text.size() > maximumItemBytes)
        return keychainParam;
    const auto& a = item.attributes;
    return statusFromErrno(
        SecureFile::writeAtomically(directory_, fileName(a.service, a.account, a.accessGroup), text, 0600));
}

KeychainStatus FileKeychain::add(const KeychainItemAttributes& attributes, const Bytes& data)
{
    if (attributes.service.empty())
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    const auto name = fileName(attributes.service, attributes.account, attributes.accessGroup);
    Scan found = scan(name);
    if (found.status)
        return found.status;
    for (const auto& [existing, item] : found.items)
        if (existing == name)
            return keychainDuplicateItem;
    if (found.foreign.contains(name))
        return keychainNoAccessForItem;
    if (found.failed.contains(name))
        return keychainIO;
    // A damaged file under this name is replaced: nothing in it can be recovered.
    KeychainItem item{attributes, data};
    item.attributes.creationDate = now();
    item.attributes.modificationDate = item.attributes.creationDate;
    return write(item);
}

KeychainStatus FileKeychain::copyData(const KeychainQuery& query, Bytes& out)
{
    if (query.service.empty())
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    Scan found = scan(exactName(query));
    if (found.status)
        return found.status;
    for (auto& [name, item] : found.items) {
        if (!query.matches(item.attributes))
            continue;
        out = std::move(*item.data);
        return keychainSuccess;
    }
    if (KeychainStatus status = unusableStatus(found, query))
        return status;
    return keychainItemNotFound;
}

KeychainStatus FileKeychain::copyAll(const KeychainQuery& query, bool withData, std::vector<KeychainItem>& out)
{
    if (query.service.empty())
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    Scan found = scan(exactName(query));
    if (found.status)
        return found.status;
    if (!query.account && !found.failed.empty())
        return keychainIO;
    std::vector<KeychainItem> result;
    for (auto& [name, item] : found.items) {
        if (!query.matches(item.attributes))
            continue;
        if (!withData)
            item.data.reset();
        result.push_back(std::move(item));
    }
    if (result.empty()) {
        if (KeychainStatus status = unusableStatus(found, query))
            return status;
        return keychainItemNotFound;
    }
    out = std::move(result);
    return keychainSuccess;
}

KeychainStatus FileKeychain::update(const KeychainQuery& query, const KeychainUpdate& changes)
{
    if (query.service.empty() || (!changes.data && !changes.accessibility && !changes.label))
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    Scan found = scan(exactName(query));
    if (found.status)
        return found.status;
    if (KeychainStatus status = unusableStatus(found, query))
        return status;
    bool any = false;
    const Date modified = now();
    for (auto& [name, item] : found.items) {
        if (!query.matches(item.attributes))
            continue;
        any = true;
        // An item that already holds what the update gives is left as it is: a write would only move its
        // modification date, at the price of two fsyncs.
        const bool changesSomething =
            (changes.data && item.data != changes.data) ||
            (changes.accessibility && item.attributes.accessibility != *changes.accessibility) ||
            (changes.label && item.attributes.label != changes.label);
        if (!changesSomething)
            continue;
        if (changes.data)
            item.data = *changes.data;
        if (changes.accessibility)
            item.attributes.accessibility = *changes.accessibility;
        if (changes.label)
            item.attributes.label = *changes.label;
        item.attributes.modificationDate = modified;
        if (KeychainStatus status = write(item))
            return status;
    }
    return any ? keychainSuccess : keychainItemNotFound;
}

KeychainStatus FileKeychain::remove(const KeychainQuery& query)
{
    if (query.service.empty())
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    Scan found = scan(exactName(query));
    if (found.status)
        return found.status;
    // Another user's file and one that could not be read now are never removed unseen.
    if (KeychainStatus status = unusableStatus(found, query); status && status != keychainDecode)
        return status;
    std::vector<std::string> names;
    for (const auto& [name, item] : found.items)
        if (query.matches(item.attributes))
            names.push_back(name);
    // A damaged file the query names exactly goes too, so the item can be written afresh.
    if (query.account) {
        auto name = fileName(query.service, *query.account, query.accessGroup);
        if (found.unreadable.contains(name))
            names.push_back(name);
    }
    if (names.empty())
        return keychainItemNotFound;
    for (const auto& name : names) {
        int error = SecureFile::remove(directory_, name);
        if (error && error != ENOENT)
            return statusFromErrno(error);
        decoded_.erase(name);
    }
    return keychainSuccess;
}

KeychainStatus FileKeychain::setAside(const KeychainQuery& query)
{
    if (query.service.empty() || !query.account)
        return keychainParam;
    Lock lock(*this);
    if (KeychainStatus status = lock.status())
        return status;
    const auto name = fileName(query.service, *query.account, query.accessGroup);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory_ / name, error)))
        return keychainItemNotFound;
    // Each copy set aside stays: it may be the only trace of an account.
    for (int copy = 0; copy < 1000; ++copy) {
        std::string to = name + ".corrupt";
        if (copy) {
            to += '.';
            to += std::to_string(copy);
        }
        const int moved = SecureFile::renameWithoutReplacing(directory_, name, to);
        if (moved != EEXIST)
            return statusFromErrno(moved);
    }
    return keychainDuplicateItem;
}

bool FileKeychain::holdsSetAside(const KeychainQuery& query)
{
    if (query.service.empty() || !query.account)
        return false;
    Lock lock(*this);
    if (lock.status())
        return false;
    const auto copy = fileName(query.service, *query.account, query.accessGroup) + ".corrupt";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        const auto name = entry.path().filename().string();
        if (name == copy || (name.size() > copy.size() + 1 && name.starts_with(copy + '.') &&
                             name.find_first_not_of("0123456789", copy.size() + 1) == std::string::npos))
            return true;
    }
    return false;
}

} // namespace korvel::platform
