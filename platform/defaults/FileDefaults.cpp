#include "platform/defaults/FileDefaults.h"

#include "platform/bundle/Bundle.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/SecureFile.h"

#include <sodium.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace korvel::platform {

namespace {

constexpr int formatVersion = 1;

const Logger& logger()
{
    static const Logger log("com.korvel.vpn", "defaults");
    return log;
}

std::string base64(const Bytes& data)
{
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

std::optional<Bytes> unbase64(const std::string& text)
{
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

nlohmann::json typed(const char* type, nlohmann::json value)
{
    return nlohmann::json{{"type", type}, {"value", std::move(value)}};
}

} // namespace

nlohmann::json FileDefaults::encodeValue(const DefaultsValue& value)
{
    return std::visit(
        [](const auto& v) -> nlohmann::json {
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
                return typed("data", base64(v));
            else if constexpr (std::is_same_v<T, DefaultsArray>) {
                auto items = nlohmann::json::array();
                for (const auto& item : v)
                    items.push_back(encodeValue(item));
                return typed("array", std::move(items));
            } else {
                auto members = nlohmann::json::object();
                for (const auto& [key, item] : v)
                    members[key] = encodeValue(item);
                return typed("dictionary", std::move(members));
            }
        },
        value.value);
}

std::optional<DefaultsValue> FileDefaults::decodeValue(const nlohmann::json& json)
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
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return DefaultsValue{value->get<std::int64_t>()};
    }
    if (t == "double") {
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
        auto bytes = unbase64(value->get_ref<const std::string&>());
        if (!bytes)
            return std::nullopt;
        return DefaultsValue{std::move(*bytes)};
    }
    if (t == "array" && value->is_array()) {
        DefaultsArray items;
        for (const auto& item : *value) {
            auto decoded = decodeValue(item);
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
    if (base.empty())
        return {};
    auto identifier = Bundle::main().bundleIdentifier().value_or("com.korvel.vpn");
    // The identifier comes from our own Info.json, but it still must not make a path of its own.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with('.'))
        identifier = "com.korvel.vpn";
    return base / "korvelvpn" / (identifier + ".json");
}

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file))
{
    load();
}

void FileDefaults::load()
{
    std::string text;
    int error = file_.empty() ? ENOENT : SecureFile::read(file_, text);
    if (error == ENOENT)
        return;
    if (error) {
        logger().error("Preferences could not be read: " + std::string(std::strerror(error)));
        return;
    }
    auto root = nlohmann::json::parse(text, nullptr, false);
    auto values = root.is_object() ? root.find("values") : root.end();
    if (!root.is_object() || values == root.end() || !values->is_object()) {
        auto aside = file_;
        aside += ".corrupt";
        std::rename(file_.c_str(), aside.c_str());
        logger().error("Preferences file was unreadable and has been moved aside");
        return;
    }
    for (auto it = values->begin(); it != values->end(); ++it) {
        if (auto decoded = decodeValue(it.value()))
            values_.emplace(it.key(), std::move(*decoded));
        else
            unreadable_.emplace(it.key(), it.value());
    }
}

void FileDefaults::saveLocked()
{
    if (file_.empty()) {
        lastSaveError_ = ENOENT;
        return;
    }
    auto values = nlohmann::json::object();
    for (const auto& [key, raw] : unreadable_)
        values[key] = raw;
    std::string text;
    try {
        for (const auto& [key, value] : values_)
            values[key] = encodeValue(value);
        text = nlohmann::json{{"format", formatVersion}, {"values", std::move(values)}}.dump(1);
    } catch (const nlohmann::json::exception&) {
        // Strings that are not UTF-8 cannot be written as JSON; keep them in memory only.
        lastSaveError_ = EILSEQ;
        logger().error("Preferences hold text that is not UTF-8 and were not saved");
        return;
    }
    const auto dir = file_.parent_path();
    int error = SecureFile::ensurePrivateDirectory(dir);
    if (!error)
        error = SecureFile::writeAtomically(dir, file_.filename().string(), text, 0600);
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
    return it->second;
}

void FileDefaults::set(const std::string& key, DefaultsValue value)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        values_[key] = std::move(value);
        unreadable_.erase(key);
        saveLocked();
    }
    emit valueChanged(QString::fromStdString(key));
}

void FileDefaults::removeObject(const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        bool removed = values_.erase(key) + unreadable_.erase(key) > 0;
        if (!removed)
            return;
        saveLocked();
    }
    emit valueChanged(QString::fromStdString(key));
}

std::map<std::string, DefaultsValue> FileDefaults::dictionaryRepresentation() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
}

int FileDefaults::lastSaveError() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lastSaveError_;
}

} // namespace korvel::platform
