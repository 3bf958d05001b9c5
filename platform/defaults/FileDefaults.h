#pragma once

#include "platform/defaults/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

namespace korvel::platform {

// Preferences in one JSON file, rewritten atomically (temporary file, fsync, rename) after every change.
// Each value is stored with its type, so a Boolean, an integer and a double stay apart across reloads.
class FileDefaults : public UserDefaults {
    Q_OBJECT
public:
    // Reads file when it exists. A file that cannot be read as preferences is moved aside to
    // "<file>.corrupt" and the store starts empty.
    explicit FileDefaults(std::filesystem::path file);

    using UserDefaults::set;
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void removeObject(const std::string& key) override;
    std::map<std::string, DefaultsValue> dictionaryRepresentation() const override;

    const std::filesystem::path& file() const { return file_; }
    // errno of the last failed save, 0 after a good one. The values stay in memory either way.
    int lastSaveError() const;

    // <XDG config dir>/korvelvpn/<bundle identifier>.json
    static std::filesystem::path defaultFile();

    static nlohmann::json encodeValue(const DefaultsValue& value);
    static std::optional<DefaultsValue> decodeValue(const nlohmann::json& json);

private:
    void load();
    void saveLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
    // Entries this version cannot read; written back unchanged so nothing is lost.
    std::map<std::string, nlohmann::json> unreadable_;
    int lastSaveError_ = 0;
};

} // namespace korvel::platform
