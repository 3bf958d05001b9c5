#pragma once

#include "platform/defaults/UserDefaults.h"

#include "platform/json/Json.h"

#include <QEvent>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace korvel::platform {

// Preferences in one JSON file, rewritten atomically (temporary file, fsync, rename) after every change.
// Each value is stored with its type, so a Boolean, an integer and a double stay apart across reloads.
class FileDefaults : public UserDefaults {
    Q_OBJECT
public:
    // Reads file when it exists. A file that is not preferences (or larger than maximumFileBytes, which no save
    // writes) is moved aside to "<file>.corrupt" (".corrupt.1"... when that is taken; an older copy is never
    // replaced) and the store starts empty. A file that cannot be read at all
    // (not a regular file, no permission, I/O error) is left alone, and every save is refused with that error,
    // so the preferences in it are never lost. A legacyFile in the same folder (the name of earlier releases)
    // is taken over: renamed to file when file is missing, otherwise its entries file lacks are added to file,
    // which is saved before the legacy file is removed.
    explicit FileDefaults(std::filesystem::path file, std::filesystem::path legacyFile = {});
    // Makes a write that still waits for the loop (SavedAfterThisTurn).
    ~FileDefaults() override;

    using UserDefaults::set;
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void removeObject(const std::string& key) override;
    std::map<std::string, DefaultsValue> dictionaryRepresentation() const override;

    const std::filesystem::path& file() const { return file_; }
    // errno of the last failed save, 0 after a good one. The values stay in memory either way. A set with
    // text that is not UTF-8 is refused (EILSEQ) and changes nothing; one that would make the file larger
    // than maximumFileBytes is kept in memory only (EFBIG).
    int lastSaveError() const;

    // Far beyond what the application stores; reading more at start-up would only stall it.
    static constexpr std::size_t maximumFileBytes = 1u << 20;

    // <XDG config dir>/korvelvpn/preferences.json
    static std::filesystem::path defaultFile();
    // The name earlier releases used: <XDG config dir>/korvelvpn/<bundle identifier>.json
    static std::filesystem::path defaultLegacyFile();

    static JsonValue encodeValue(const DefaultsValue& value);
    static std::optional<DefaultsValue> decodeValue(const JsonValue& json);

protected:
    void beginSavingTogether() override;
    void endSavingTogether() override;
    void endSavingAfterThisTurn() override;
    bool event(QEvent* event) override;

private:
    static QEvent::Type deferredSaveEvent();
    // Ends this thread's scope; whether it was the outermost one.
    bool endScopeLocked();
    void saveIfDeferred();
    void load(const std::filesystem::path& legacyFile);
    // Reads file into the maps: 0, ENOENT, or the error that stops saving over it. A damaged file is set aside.
    int readFile(const std::filesystem::path& file, std::map<std::string, DefaultsValue>& values,
                 std::map<std::string, JsonValue>& unreadable) const;
    void takeOverLegacyFile(const std::filesystem::path& legacyFile);
    void saveLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
    // Entries this version cannot read; written back unchanged so nothing is lost.
    std::map<std::string, JsonValue> unreadable_;
    int lastSaveError_ = 0;
    int loadError_ = 0;
    // Threads inside a SavedTogether scope (how deep), and whether a save of theirs waits for its end.
    std::map<std::thread::id, int> savingTogether_;
    bool saveDeferred_ = false;
    // Whether a deferred save is also made when the application quits.
    bool savesAtQuit_ = false;
};

} // namespace korvel::platform
