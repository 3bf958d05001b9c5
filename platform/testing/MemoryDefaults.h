#pragma once

#include "platform/defaults/UserDefaults.h"

#include <mutex>

namespace korvel::platform {

// Preferences kept in memory only (tests).
class MemoryDefaults : public UserDefaults {
    Q_OBJECT
public:
    MemoryDefaults() = default;
    explicit MemoryDefaults(std::map<std::string, DefaultsValue> initial) : values_(std::move(initial)) {}

    using UserDefaults::set;
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void removeObject(const std::string& key) override;
    std::map<std::string, DefaultsValue> dictionaryRepresentation() const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
};

} // namespace korvel::platform
