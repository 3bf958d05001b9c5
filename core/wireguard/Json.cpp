/*
 * Parses JSON text into a tree of Json nodes and looks values up in it. Parser is a recursive
 * descent over one string_view with a single cursor, i_: value() picks a routine by the first
 * character, object() and array() call it back for their elements, and a routine that succeeds
 * leaves the cursor just past what it read. A false ends the whole parse, and parse() then drops
 * the half-built tree. The accessors answer nullopt or nullptr on a type mismatch, so callers need
 * not check the type first.
 */
#include "core/wireguard/Json.h"

#include <charconv>

namespace korvel::wg {

class Json::Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    bool document(Json& out)
    {
        if (!value(out, 0))
            return false;
        space();
        // Only whitespace may follow the top value; this also rejects "truex", where literal()
        // stops after "true".
        return i_ == s_.size();
    }

private:
    // Bounds the recursion, and so the stack, on hostile or broken input. The top value has depth
    // 0, so 65 nested arrays parse if the innermost is empty, and 66 do not.
    static constexpr int maxDepth = 64;

    void space()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool literal(std::string_view word)
    {
        // substr shortens itself at the end of the text, so a cut-off word compares unequal
        // instead of being read past the end.
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    bool value(Json& out, int depth)
    {
        if (depth > maxDepth)
            return false;
        space();
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{')
            return object(out, depth);
        if (c == '[')
            return array(out, depth);
        if (c == '"') {
            out.type_ = Type::string;
            return string(out.text_);
        }
        if (c == 't' || c == 'f') {
            out.type_ = Type::boolean;
            out.boolean_ = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.type_ = Type::null;
            return literal("null");
        }
        // Any other character lands here too and fails on number()'s demand for a digit.
        return number(out);
    }

    bool object(Json& out, int depth)
    {
        out.type_ = Type::object;
        ++i_;
        space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            // Runs again after each comma and insists on a quote, so a trailing comma as in
            // {"a":1,} is an error.
            space();
            std::string key;
            if (i_ >= s_.size() || s_[i_] != '"' || !string(key))
                return false;
            space();
            if (i_ >= s_.size() || s_[i_] != ':')
                return false;
            ++i_;
            Json item;
            if (!value(item, depth + 1))
                return false;
            // keys_ and items_ grow together, so one index serves both. Duplicate keys are all
            // kept; member() decides between them.
            out.keys_.push_back(std::move(key));
            out.items_.push_back(std::move(item));
            space();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool array(Json& out, int depth)
    {
        out.type_ = Type::array;
        ++i_;
        space();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Json item;
            // After a comma a value is required: in [1,] the bracket reaches number() and fails.
            if (!value(item, depth + 1))
                return false;
            out.items_.push_back(std::move(item));
            space();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool hex4(std::uint32_t& out)
    {
        if (i_ + 4 > s_.size())
            return false;
        auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, out, 16);
        // from_chars stops at the first character that is not a hex digit, so "12g4" converts but
        // ends early; comparing the end pointer demands all four.
        if (ec != std::errc() || p != s_.data() + i_ + 4)
            return false;
        i_ += 4;
        return true;
    }

    // Encodes a code point in one to four bytes, the lead byte telling the length. 0x1f600 becomes
    // f0 9f 98 80. Surrogates never get here, as string() combines or rejects them.
    static void utf8(std::string& out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool string(std::string& out)
    {
        // Skips the opening quote, which the callers have already seen. Characters are appended to
        // out, so it must come in empty.
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return true;
            // Raw control characters must be escaped in JSON. The cast keeps bytes from 0x80 up,
            // parts of UTF-8 sequences, from counting as negative where char is signed; they are
            // copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xd800 && cp < 0xdc00) {
                    std::uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low >= 0xe000)
                        return false;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                } else if (cp >= 0xdc00 && cp < 0xe000) {
                    return false;
                }
                utf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool number(Json& out)
    {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-')
            ++i_;
        const std::size_t digits = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            ++i_;
        // Needs at least one digit, and no leading zero: "0" and "-0" pass, "01" does not. The
        // first test also keeps s_[digits] within the text.
        if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1))
            return false;
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            const std::size_t fraction = ++i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            if (i_ == fraction)
                return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            const std::size_t exponent = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            if (i_ == exponent)
                return false;
        }
        out.type_ = Type::number;
        // Fractions and exponents are checked for form only and their value is not stored. An
        // integer too large for integer_ is still valid JSON, but integral_ becomes false and
        // integer() answers nullopt.
        if (integral) {
            auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out.integer_);
            out.integral_ = ec == std::errc() && p == s_.data() + i_;
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

std::optional<Json> Json::parse(std::string_view text)
{
    Json out;
    Parser parser(text);
    if (!parser.document(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> Json::string() const
{
    if (type_ != Type::string)
        return std::nullopt;
    return text_;
}

std::optional<std::int64_t> Json::integer() const
{
    if (type_ != Type::number || !integral_)
        return std::nullopt;
    return integer_;
}

std::optional<bool> Json::boolean() const
{
    if (type_ != Type::boolean)
        return std::nullopt;
    return boolean_;
}

const Json* Json::member(std::string_view key) const
{
    if (type_ != Type::object)
        return nullptr;
    // Searches from the back, so the last of several equal keys wins. The pointer returned is into
    // this node's own items_ and lasts no longer than they do.
    for (std::size_t i = keys_.size(); i-- > 0;)
        if (keys_[i] == key)
            return &items_[i];
    return nullptr;
}

// Follows object keys only: an array or scalar on the way gives nullptr through member(), and an
// empty path gives this node itself.
const Json* Json::at(std::initializer_list<std::string_view> path) const
{
    const Json* node = this;
    for (std::string_view key : path) {
        node = node->member(key);
        if (!node)
            return nullptr;
    }
    return node;
}

} // namespace korvel::wg
