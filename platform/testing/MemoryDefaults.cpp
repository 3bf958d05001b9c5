#include "platform/testing/MemoryDefaults.h"

namespace korvel::platform {

std::optional<DefaultsValue> MemoryDefaults::object(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void MemoryDefaults::set(const std::string& key, DefaultsValue value)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        values_[key] = std::move(value);
    }
    emit valueChanged(QString::fromStdString(key));
}

void MemoryDefaults::removeObject(const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (values_.erase(key) == 0)
            return;
    }
    emit valueChanged(QString::fromStdString(key));
}

std::map<std::string, DefaultsValue> MemoryDefaults::dictionaryRepresentation() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
}

} // namespace korvel::platform
