/*
 * Keeps preferences in memory and mirrors them to one JSON file. Construction cleans up after
 * interrupted saves, adopts an older file name and fills two maps: decoded values, and raw entries
 * that could not be decoded but are written back. Changes update the maps under the mutex and then
 * go through one save routine, which either writes the complete file or, inside a scope opened by
 * the same thread, marks the save as deferred. A deferred save is made by the end of a scope, a
 * posted event, application quit or the destructor. Load errors are remembered and block later
 * saves, so a file that could not be read is not overwritten.
 */
#include "platform/defaults/FileDefaults.h"

#include "platform/bundle/Bundle.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/SecureFile.h"

#include "platform/text/Text.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace korvel::platform {

namespace {

constexpr int formatVersion = 1;

const Logger& logger()
{
    static const Logger log("com.korvel.vpn", "defaults");
    return log;
}

// Holds an exclusive lock on the preferences directory, so a writer's temporary file is never taken for a
// leftover by another process cleaning up.
class DirectoryLock {
public:
    // The descriptor stays -1 when the directory is missing or its last component is a symbolic
    // link. An flock belongs to the open file description, so a second DirectoryLock on the same
    // directory waits even within one process: never nest two.
    explicit DirectoryLock(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~DirectoryLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// Text (values and dictionary keys) must be UTF-8 to be written as JSON.
bool isStorable(const DefaultsValue& value)
{
    // Containers are checked recursively, so one bad string deep inside makes the whole value
    // unstorable. Bytes need no check because they are written as base64.
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return text::isValidUtf8(v);
            else if constexpr (std::is_same_v<T, DefaultsArray>)
                return std::all_of(v.begin(), v.end(), [](const auto& item) { return isStorable(item); });
            else if constexpr (std::is_same_v<T, DefaultsDictionary>)
                return std::all_of(v.begin(), v.end(), [](const auto& member) {
                    return text::isValidUtf8(member.first) && isStorable(member.second);
                });
            else
                return true;
        },
        value.value);
}

// The integer 5 becomes {"type": "integer", "value": 5}.
JsonValue typed(const char* type, JsonValue value)
{
    return JsonValue{{"type", type}, {"value", std::move(value)}};
}

} // namespace

// Containers wrap every member again, so nested types survive too: an array of 1 and true holds an
// "integer" object and a "bool" object. decodeValue reads the same tags, so the two must change
// together.
JsonValue FileDefaults::encodeValue(const DefaultsValue& value)
{
    return std::visit(
        [](const auto& v) -> JsonValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return typed("bool", v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return typed("integer", v);
            else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinities.
                if (std::isnan(v))
                    return typed("double", "nan");
                if (std::isinf(v))
                    return typed("double", v > 0 ? "inf" : "-inf");
                return typed("double", v);
            } else if constexpr (std::is_same_v<T, std::string>)
                return typed("string", v);
            else if constexpr (std::is_same_v<T, Bytes>)
                return typed("data", text::base64Encode(v));
            else if constexpr (std::is_same_v<T, DefaultsArray>) {
                auto items = JsonValue::array();
                for (const auto& item : v)
                    items.push_back(encodeValue(item));
                return typed("array", std::move(items));
            } else {
                auto members = JsonValue::object();
                for (const auto& [key, item] : v)
                    members[key] = encodeValue(item);
                return typed("dictionary", std::move(members));
            }
        },
        value.value);
}

// Strict inverse of encodeValue: a missing field, an unknown type or a value that does not fit its
// tag gives nullopt. readFile then keeps the raw JSON instead of dropping the entry.
std::optional<DefaultsValue> FileDefaults::decodeValue(const JsonValue& json)
{
    if (!json.is_object())
        return std::nullopt;
    auto type = json.find("type");
    auto value = json.find("value");
    if (type == json.end() || value == json.end() || !type->is_string())
        return std::nullopt;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "bool" && value->is_boolean())
        return DefaultsValue{value->get<bool>()};
    if (t == "integer" && value->is_number_integer()) {
        // The parser holds non-negative integers as unsigned. One above 9223372036854775807 would
        // turn negative in the conversion below, so it counts as undecodable.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return DefaultsValue{value->get<std::int64_t>()};
    }
    if (t == "double") {
        // Any JSON number will do here, so a plain 2 under the "double" tag loads as 2.0. The
        // three strings stand for what JSON numbers can't express.
        if (value->is_number())
            return DefaultsValue{value->get<double>()};
        if (*value == "nan")
            return DefaultsValue{std::numeric_limits<double>::quiet_NaN()};
        if (*value == "inf")
            return DefaultsValue{std::numeric_limits<double>::infinity()};
        if (*value == "-inf")
            return DefaultsValue{-std::numeric_limits<double>::infinity()};
        return std::nullopt;
    }
    if (t == "string" && value->is_string())
        return DefaultsValue{value->get<std::string>()};
    if (t == "data" && value->is_string()) {
        auto bytes = text::base64Decode(value->get_ref<const std::string&>());
        if (!bytes)
            return std::nullopt;
        return DefaultsValue{std::move(*bytes)};
    }
    if (t == "array" && value->is_array()) {
        DefaultsArray items;
        for (const auto& item : *value) {
            auto decoded = decodeValue(item);
            // One undecodable item rejects the whole array; a shortened array would otherwise
            // replace the original at the next save.
            if (!decoded)
                return std::nullopt;
            items.push_back(std::move(*decoded));
        }
        return DefaultsValue{std::move(items)};
    }
    if (t == "dictionary" && value->is_object()) {
        DefaultsDictionary members;
        for (auto it = value->begin(); it != value->end(); ++it) {
            auto decoded = decodeValue(it.value());
            if (!decoded)
                return std::nullopt;
            members.emplace(it.key(), std::move(*decoded));
        }
        return DefaultsValue{std::move(members)};
    }
    return std::nullopt;
}

std::filesystem::path FileDefaults::defaultFile()
{
    auto base = ProcessInfo::configHomeDirectory();
    // An empty path means there is nowhere to store: load returns at once and every attempted
    // write ends in ENOENT, while values still work in memory.
    if (base.empty())
        return {};
    return base / "korvelvpn" / "preferences.json";
}

std::filesystem::path FileDefaults::defaultLegacyFile()
{
    auto base = ProcessInfo::configHomeDirectory();
    if (base.empty())
        return {};
    auto identifier = Bundle::main().bundleIdentifier().value_or("com.korvel.vpn");
    // The identifier comes from our own Info.json, but it still must not make a path of its own.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with('.'))
        identifier = "com.korvel.vpn";
    return base / "korvelvpn" / (identifier + ".json");
}

FileDefaults::FileDefaults(std::filesystem::path file, std::filesystem::path legacyFile) : file_(std::move(file))
{
    // Runs without the mutex, including the save a merge may make, because no other thread can
    // know the object yet.
    load(legacyFile);
}

namespace {

bool isRegularDefaultsFile(const std::filesystem::path& file)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a regular file is not accepted.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

int FileDefaults::readFile(const std::filesystem::path& file, std::map<std::string, DefaultsValue>& values,
                           std::map<std::string, JsonValue>& unreadable) const
{
    std::string text;
    int error = SecureFile::read(file, text, false, maximumFileBytes);
    if (error == ENOENT)
        return error;
    JsonValue root;
    if (!error) {
        try {
            root = parseJson(text);
        } catch (const DecodingError&) {
            // Broken JSON becomes null and takes the same path as a document without a "values"
            // object. An oversized file gets there too, with root left null.
            root = nullptr;
        }
    } else if (error != EFBIG) {
        // Saving now would replace preferences that are still there; refuse until the store is opened again.
        logger().error("Preferences could not be read and will not be saved: " + std::string(std::strerror(error)));
        return error;
    }
    auto found = root.is_object() ? root.find("values") : root.end();
    if (!root.is_object() || found == root.end() || !found->is_object()) {
        // Each copy set aside stays: an earlier one may hold preferences the later damage lost.
        int moved = EEXIST;
        const std::string name = file.filename().string();
        // Tries ".corrupt", then ".corrupt.1" up to ".corrupt.999", going on only while the name
        // is taken. Another error, or no free name, is returned and blocks saving, since the
        // damaged file is still in place.
        for (int copy = 0; copy < 1000 && moved == EEXIST; ++copy)
            moved = SecureFile::renameWithoutReplacing(file.parent_path(), name,
                                                       name + ".corrupt" + (copy ? "." + std::to_string(copy) : ""));
        if (moved) {
            logger().error("Preferences file was unreadable, could not be moved aside and will not be saved");
            return moved;
        }
        logger().error(error == EFBIG ? "Preferences file was larger than any saved and has been moved aside"
                                      : "Preferences file was unreadable and has been moved aside");
        return 0;
    }
    // Damage is judged entry by entry from here: one that does not decode goes to unreadable and
    // leaves its neighbours usable.
    for (auto it = found->begin(); it != found->end(); ++it) {
        if (auto decoded = decodeValue(it.value()))
            values.emplace(it.key(), std::move(*decoded));
        else
            unreadable.emplace(it.key(), it.value());
    }
    return 0;
}

void FileDefaults::load(const std::filesystem::path& legacyFile)
{
    if (file_.empty())
        return;
    const auto dir = file_.parent_path();
    // Only a file beside ours is taken over: the directory lock and an atomic rename cover that one.
    const bool legacy = !legacyFile.empty() && legacyFile != file_ && legacyFile.parent_path() == dir;
    {
        DirectoryLock lock(dir);
        if (lock.held()) {
            // Leftovers of interrupted saves.
            SecureFile::removeStaleTemporaries(dir);
            // The usual case of a first start after the rename: one atomic step, so a crash leaves one of
            // the two names and nothing is lost.
            struct stat st {};
            // Only ENOENT proves that the new name is free. rename replaces an existing target, so
            // any other lstat failure must not lead to it.
            if (legacy && isRegularDefaultsFile(legacyFile) && ::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) {
                if (std::rename(legacyFile.c_str(), file_.c_str()) == 0) {
                    // Syncing the directory makes the new name itself durable, not just the file's
                    // contents.
                    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (fd >= 0) {
                        ::fsync(fd);
                        ::close(fd);
                    }
                    logger().info("Preferences moved to " + file_.filename().string());
                }
            }
        }
    }
    // The directory lock has been released by now; a merge below saves, and that save takes the
    // lock itself.
    int error = readFile(file_, values_, unreadable_);
    // No file is the normal first start and must not block saving. Any other error stays in
    // loadError_ for the life of the object.
    if (error == ENOENT)
        error = 0;
    loadError_ = error;
    if (legacy && !loadError_ && isRegularDefaultsFile(legacyFile))
        takeOverLegacyFile(legacyFile);
}

// Both names exist when a crash came between a merge's save and the removal, or an earlier release ran since:
// what only the old file holds is added, saved, and only then the old file goes.
void FileDefaults::takeOverLegacyFile(const std::filesystem::path& legacyFile)
{
    std::map<std::string, DefaultsValue> values;
    std::map<std::string, JsonValue> unreadable;
    // readFile also returns 0 after moving a damaged legacy file aside. The second check notices
    // that the name is gone, so there is nothing to merge or remove.
    if (readFile(legacyFile, values, unreadable) != 0 || !isRegularDefaultsFile(legacyFile))
        return;
    bool added = false;
    for (auto& [key, value] : values)
        if (!values_.contains(key) && !unreadable_.contains(key)) {
            values_.emplace(key, std::move(value));
            added = true;
        }
    for (auto& [key, raw] : unreadable)
        if (!values_.contains(key) && !unreadable_.contains(key)) {
            unreadable_.emplace(key, std::move(raw));
            added = true;
        }
    if (added) {
        saveLocked();
        // The old file still holds the only saved copy of the added entries, so it stays for the
        // next start to try again.
        if (lastSaveError_)
            return;
    }
    const auto dir = legacyFile.parent_path();
    // Taken only after saveLocked has released its own lock on this directory; holding it across
    // the save would block forever.
    DirectoryLock lock(dir);
    if (SecureFile::remove(dir, legacyFile.filename().string()) == 0)
        logger().info("Preferences of the earlier file name merged into " + file_.filename().string());
}

// Expects the caller to hold mutex_, except during construction. The outcome is left in
// lastSaveError_, which a deferred call does not touch.
void FileDefaults::saveLocked()
{
    // Only the thread that opened a scope is held back; a change from another thread is written at
    // once, with everything changed so far.
    if (savingTogether_.contains(std::this_thread::get_id())) {
        saveDeferred_ = true;
        return;
    }
    // The file takes every value, the ones a scope still holds back included.
    saveDeferred_ = false;
    if (file_.empty()) {
        lastSaveError_ = ENOENT;
        return;
    }
    if (loadError_) {
        lastSaveError_ = loadError_;
        return;
    }
    auto values = JsonValue::object();
    // Raw entries go in first, so a decoded value would win if a key were ever in both maps.
    for (const auto& [key, raw] : unreadable_)
        values[key] = raw;
    std::string text;
    try {
        for (const auto& [key, value] : values_)
            values[key] = encodeValue(value);
        JsonValue root = JsonValue::object();
        root["format"] = formatVersion;
        root["values"] = std::move(values);
        // dump throws on text that is not UTF-8, which may also come from an entry that set never
        // checked.
        text = root.dump(1);
    } catch (const nlohmann::json::exception&) {
        lastSaveError_ = EILSEQ;
        logger().error("Preferences could not be encoded and were not saved");
        return;
    }
    // The next start would not read it.
    if (text.size() > maximumFileBytes) {
        // The message is logged once while the condition lasts, not at every change.
        if (lastSaveError_ != EFBIG)
            logger().error("Preferences grew too large and were not saved");
        lastSaveError_ = EFBIG;
        return;
    }
    const auto dir = file_.parent_path();
    // Must come before the lock, which opens the directory and so needs it to exist.
    int error = SecureFile::ensurePrivateDirectory(dir);
    if (!error) {
        DirectoryLock lock(dir);
        error = SecureFile::writeAtomically(dir, file_.filename().string(), text, 0600);
    }
    if (error && error != lastSaveError_)
        logger().error("Preferences could not be saved: " + std::string(std::strerror(error)));
    lastSaveError_ = error;
}

std::optional<DefaultsValue> FileDefaults::object(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // Returns a copy, so the result stays valid after the mutex is released. A key whose entry
    // could not be decoded reads as absent.
    return it->second;
}

void FileDefaults::set(const std::string& key, DefaultsValue value)
{
    // Checked before anything changes: a refused value leaves the old one in place and sends no
    // signal.
    if (!text::isValidUtf8(key) || !isStorable(value)) {
        logger().error("A preference with text that is not UTF-8 was refused");
        std::lock_guard<std::mutex> guard(mutex_);
        lastSaveError_ = EILSEQ;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A value set again as it is on disk needs no write (several are set at every launch); after a failed
        // save the file is behind, so it is written.
        const auto known = values_.find(key);
        const bool unchanged = known != values_.end() && known->second == value && lastSaveError_ == 0;
        if (!unchanged) {
            values_[key] = std::move(value);
            // Keeps a key in one map only: the new value replaces the entry that could not be
            // decoded.
            unreadable_.erase(key);
            saveLocked();
        }
    }
    // Sent after the mutex is released, because a directly connected slot may call object() or
    // set() and std::mutex is not recursive. It is sent for an unchanged value too.
    emit valueChanged(QString::fromStdString(key));
}

void FileDefaults::removeObject(const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The sum runs both erases, so an undecodable entry can be removed as well. If neither map
        // had the key, nothing is saved or signalled.
        bool removed = values_.erase(key) + unreadable_.erase(key) > 0;
        if (!removed)
            return;
        saveLocked();
    }
    emit valueChanged(QString::fromStdString(key));
}

void FileDefaults::beginSavingTogether()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A new thread's count starts at zero, so nested scopes simply add up.
    ++savingTogether_[std::this_thread::get_id()];
}

bool FileDefaults::endScopeLocked()
{
    const auto scope = savingTogether_.find(std::this_thread::get_id());
    // With depth 2 the first call leaves 1 and returns false; the second reaches 0 and returns
    // true. A thread without a scope gets false as well.
    if (scope == savingTogether_.end() || --scope->second > 0)
        return false;
    // The entry must go, not stay at zero, because saveLocked tests only whether the thread is in
    // the map.
    savingTogether_.erase(scope);
    return true;
}

void FileDefaults::endSavingTogether()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The scope has to end first, or saveLocked would defer once more. saveDeferred_ is shared, so
    // this can also write what another thread's open scope holds back.
    if (endScopeLocked() && saveDeferred_)
        saveLocked();
}

void FileDefaults::endSavingAfterThisTurn()
{
    bool watchQuit = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!endScopeLocked() || !saveDeferred_)
            return;
        // exchange returns the old flag, so aboutToQuit is connected at most once however often
        // saves are deferred.
        watchQuit = !std::exchange(savesAtQuit_, true);
    }
    // Queued behind what the changes' observers queued, a widget's repaint too (Qt posts those at low priority);
    // a save made meanwhile leaves this one nothing to do.
    QCoreApplication::postEvent(this, new QEvent(deferredSaveEvent()), Qt::LowEventPriority);
    // Once the loop ends, the posted event may not be delivered, so quitting triggers the save as
    // well. With this as context, the connection ends with the object.
    if (auto* application = QCoreApplication::instance(); application && watchQuit)
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { saveIfDeferred(); });
}

QEvent::Type FileDefaults::deferredSaveEvent()
{
    // Registered on first use and then kept, so posting and event() compare the same number.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool FileDefaults::event(QEvent* event)
{
    if (event->type() != deferredSaveEvent())
        return UserDefaults::event(event);
    saveIfDeferred();
    return true;
}

void FileDefaults::saveIfDeferred()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked again under the mutex: several events can be queued for one change set, and the
    // first save clears the flag for the rest.
    if (saveDeferred_)
        saveLocked();
}

FileDefaults::~FileDefaults()
{
    // Runs while the maps and the mutex still exist; a queued event is discarded with its receiver
    // and would come too late.
    saveIfDeferred();
}

std::map<std::string, DefaultsValue> FileDefaults::dictionaryRepresentation() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A snapshot taken under the mutex; entries that could not be decoded are not in it.
    return values_;
}

int FileDefaults::lastSaveError() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lastSaveError_;
}

} // namespace korvel::platform
