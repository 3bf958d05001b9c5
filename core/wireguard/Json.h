#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::wg {

// A small strict JSON reader for the configuration the host hands the core.
class Json {
public:
    enum class Type { null, boolean, number, string, array, object };

    static std::optional<Json> parse(std::string_view text);

    Type type() const { return type_; }
    bool isString() const { return type_ == Type::string; }
    // The value when it is a string, a whole number in range, a Boolean; else none.
    std::optional<std::string> string() const;
    std::optional<std::int64_t> integer() const;
    std::optional<bool> boolean() const;
    const std::vector<Json>& items() const { return items_; }
    // Member of an object (the last one of equal keys), or null when absent or not an object.
    const Json* member(std::string_view key) const;
    // Follows a path of member names.
    const Json* at(std::initializer_list<std::string_view> path) const;

private:
    class Parser;
    Type type_ = Type::null;
    bool boolean_ = false;
    bool integral_ = false;
    std::int64_t integer_ = 0;
    std::string text_;
    std::vector<std::string> keys_;
    std::vector<Json> items_;
};

} // namespace korvel::wg
