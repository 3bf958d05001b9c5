/*
 * Turns a JsonValue tree into JSON text by recursive descent, appending to one output string as it
 * goes. The general entry points pass options to Writer, while the canonical ones fix compact
 * layout, sorted keys and bare slashes. CanonicalJsonObjectWriter reaches the canonical text
 * without a tree: add() records pointers to values, then appendTo() sorts the records and calls
 * each one's append function, which may reuse text kept in CanonicalTextCache. Both routes order
 * keys with jsonSortedKeyLess and write strings through Writer, so their bytes agree. An
 * EncodingError midway leaves the text written so far in the output string.
 */
#include "platform/json/Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace korvel {

namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Folds A to Z only and ignores the locale, so the order of keys is the same on every machine.
// Bytes of multi-byte characters pass through unchanged.
char foldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1, 0 or 1 comparing keys ignoring ASCII case, digit runs by numeric value.
int compareLoosely(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs are compared only when both sides stand at a digit; a digit against another
        // character falls through to the byte comparison below.
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            // Compare the runs as numbers of any length: skip leading zeros, then the longer run is larger,
            // and runs of equal length compare digit by digit.
            std::size_t ai = i;
            std::size_t bj = j;
            while (i < a.size() && isAsciiDigit(a[i]))
                ++i;
            while (j < b.size() && isAsciiDigit(b[j]))
                ++j;
            // A run of zeros shrinks to length 0, so "0" and "00" tie here, as do "7" and "007".
            while (ai < i && a[ai] == '0')
                ++ai;
            while (bj < j && b[bj] == '0')
                ++bj;
            const std::size_t aLen = i - ai;
            const std::size_t bLen = j - bj;
            // With leading zeros gone, length decides first: "item10" against "item9" compares
            // lengths 2 and 1, so "item9" sorts first. No number is built, so long runs cannot
            // overflow.
            if (aLen != bLen)
                return aLen < bLen ? -1 : 1;
            const int c = a.substr(ai, aLen).compare(b.substr(bj, bLen));
            if (c != 0)
                return c < 0 ? -1 : 1;
            // Both indices already stand past their runs, so the steps at the end of the loop must
            // not happen.
            continue;
        }
        // Compared as unsigned bytes so that non-ASCII sorts after ASCII even where char is
        // signed.
        const auto ca = static_cast<unsigned char>(foldCase(a[i]));
        const auto cb = static_cast<unsigned char>(foldCase(b[j]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One key has run out with no difference found: the shorter sorts first, as "dns" before
    // "dnsServers".
    const bool aDone = i == a.size();
    const bool bDone = j == b.size();
    if (aDone && bDone)
        return 0;
    return aDone ? -1 : 1;
}

// Which bytes end a run that is copied as it is: control characters, the quote, the backslash, every byte of
// a multi-byte sequence (checked one by one) and, when asked, the slash.
struct StringRunEnds {
    std::array<bool, 256> ends{};
    constexpr explicit StringRunEnds(bool escapeSlashes)
    {
        for (unsigned c = 0; c < 256; ++c) {
            // Each byte marked here needs a branch in writeString, either the UTF-8 check or a
            // case of its switch. 0x7F is not marked and is copied as it is.
            ends[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == '/' && escapeSlashes);
        }
    }
};
constexpr StringRunEnds runEndsKeepingSlashes{false};
constexpr StringRunEnds runEndsEscapingSlashes{true};

// Holds references to the options and the output, so both must outlive it. The depth passed along
// only sets the indentation; the recursion goes as deep as the value is nested.
class Writer {
public:
    // Appends to out.
    Writer(const JsonWriteOptions& options, std::string& out) : options_(options), out_(out) {}

    void write(const JsonValue& v, int depth)
    {
        switch (v.type()) {
        case nlohmann::json::value_t::null:
            out_ += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            return;
        // Signed and unsigned integers are read by their own types, so values above the int64
        // maximum keep their magnitude.
        case nlohmann::json::value_t::number_integer:
            writeInteger(v.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            writeInteger(v.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            writeDouble(v.get<double>());
            return;
        case nlohmann::json::value_t::string:
            writeString(v.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array:
            writeArray(v, depth);
            return;
        case nlohmann::json::value_t::object:
            writeObject(v, depth);
            return;
        // These two kinds leave the switch and reach the throw below.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            break;
        }
        throw EncodingError("value has no JSON form");
    }

    void writeText(const std::string_view s) { writeString(s); }

private:
    void newline(int depth)
    {
        if (!options_.prettyPrinted)
            return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void writeArray(const JsonValue& v, int depth)
    {
        // Handled first so that an empty array stays "[]" when pretty printing, with no line break
        // between the brackets.
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out_ += ',';
            first = false;
            newline(depth + 1);
            write(item, depth + 1);
        }
        // The closing bracket goes back to the depth of the array itself, one level left of its
        // items.
        newline(depth);
        out_ += ']';
    }

    void writeObject(const JsonValue& v, int depth)
    {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Members point into the object (no key copies); small objects keep the list on the stack.
        using Member = const JsonValue::object_t::value_type*;
        constexpr std::size_t inlineCapacity = 32;
        // Left uninitialised: only the first count entries are filled and read.
        std::array<Member, inlineCapacity> inlineMembers;
        std::vector<Member> heapMembers;
        Member* members = inlineMembers.data();
        const auto& object = v.get_ref<const JsonValue::object_t&>();
        const std::size_t count = object.size();
        if (count > inlineCapacity) {
            heapMembers.resize(count);
            members = heapMembers.data();
        }
        std::size_t k = 0;
        for (const auto& member : object)
            members[k++] = &member;
        if (options_.sortedKeys) {
            // Distinct keys never compare equal in this order, so an unstable sort still gives one
            // result.
            const auto less = [](Member a, Member b) { return jsonSortedKeyLess(a->first, b->first); };
            // Encoders usually emit keys already in this order; checking first skips the sort.
            if (!std::is_sorted(members, members + count, less))
                std::sort(members, members + count, less);
        }
        out_ += '{';
        for (std::size_t m = 0; m < count; ++m) {
            if (m != 0)
                out_ += ',';
            newline(depth + 1);
            writeString(members[m]->first);
            out_ += options_.prettyPrinted ? " : " : ":";
            write(members[m]->second, depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    void writeString(std::string_view s)
    {
        static constexpr char hexDigits[] = "0123456789abcdef";
        out_ += '"';
        const auto& ends = (options_.escapeSlashes ? runEndsEscapingSlashes : runEndsKeepingSlashes).ends;
        std::size_t i = 0;
        while (i < s.size()) {
            // Copy the run of characters written as they are in one append.
            std::size_t runEnd = i;
            while (runEnd < s.size() && !ends[static_cast<unsigned char>(s[runEnd])])
                ++runEnd;
            if (runEnd != i) {
                out_.append(s.data() + i, runEnd - i);
                i = runEnd;
                // The string ended with the run, so there is no byte left to read at s[i].
                if (i == s.size())
                    break;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                // Reached at the lead byte of a sequence; a stray continuation byte also lands
                // here and yields 0.
                const std::size_t length = jsondetail::utf8SequenceLength(s, i);
                if (length == 0)
                    throw EncodingError("string is not valid UTF-8");
                out_.append(s.data() + i, length);
                i += length;
                continue;
            }
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            // Reached only with escapeSlashes on; otherwise the slash was already copied as part
            // of a run.
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                out_ += "\\u00";
                out_ += hexDigits[c >> 4];
                out_ += hexDigits[c & 0xF];
            }
            ++i;
        }
        out_ += '"';
    }

    template <class Integer> void writeInteger(Integer value)
    {
        // The longest 64-bit values take 20 characters, sign included, so the conversion cannot
        // run out of room.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    // Shortest digits that read back to the same double. Values from 1e-4 up to 2^53 in magnitude (and zero)
    // are written in plain decimal, whole ones without a fraction ("2"); all others in exponent form with a
    // signed exponent of at least two digits ("1e+21", "1e-05", "5e-324").
    void writeDouble(double d)
    {
        if (!std::isfinite(d))
            throw EncodingError("non-finite number " + std::to_string(d) + " in JSON");
        // "-0" would read back as the integer 0 and then be written "0"; zero is written "0" whatever its sign.
        if (d == 0.0) {
            out_.push_back('0');
            return;
        }
        static constexpr double twoTo53 = 9007199254740992.0;
        const double magnitude = std::fabs(d);
        // Both bounds are inclusive: 0.0001 is written "0.0001" and 9007199254740992 in full,
        // while 0.00001 becomes "1e-05". The bounds also keep fixed notation short enough for the
        // buffer.
        const bool plain = magnitude >= 1e-4 && magnitude <= twoTo53;
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d,
                                          plain ? std::chars_format::fixed : std::chars_format::scientific);
        if (result.ec != std::errc())
            throw EncodingError("number could not be formatted");
        out_.append(buffer, result.ptr);
    }

    const JsonWriteOptions& options_;
    std::string& out_;
};

// Positional: sortedKeys, escapeSlashes, prettyPrinted. Reordering the fields of JsonWriteOptions
// would silently change the canonical text.
constexpr JsonWriteOptions canonicalOptions{true, false, false};

} // namespace

namespace jsondetail {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong, surrogate, above U+10FFFF,
// truncated).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i)
{
    // The caller must make sure that i is inside s.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    std::size_t length = 0;
    // lo and hi bound the second byte only; later bytes always use 0x80 to 0xBF. Narrowing them
    // rejects overlong forms after E0 and F0, surrogates after ED, and code points above U+10FFFF
    // after F4.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Continuation bytes, C0 and C1 (which could only start overlong forms), and F5 upward
        // cannot begin a sequence.
        return 0;
    }
    // Must come before the reads below, which would otherwise pass the end of a truncated string.
    if (i + length > s.size())
        return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF)
            return 0;
    }
    return length;
}

} // namespace jsondetail

bool jsonSortedKeyLess(std::string_view a, std::string_view b)
{
    const int c = compareLoosely(a, b);
    if (c != 0)
        return c < 0;
    // Breaks ties by exact bytes: "a1" and "A01" are loosely equal, and "A01" sorts first because
    // 'A' is below 'a'. Only identical keys are equivalent.
    return a < b;
}

std::string writeJson(const JsonValue& value, const JsonWriteOptions& options)
{
    std::string out;
    out.reserve(1024);
    Writer(options, out).write(value, 0);
    return out;
}

Bytes writeJsonBytes(const JsonValue& value, const JsonWriteOptions& options)
{
    return bytesFromString(writeJson(value, options));
}

std::string canonicalJson(const JsonValue& value)
{
    return writeJson(value, canonicalOptions);
}

void appendCanonicalJson(std::string& out, const JsonValue& value)
{
    Writer(canonicalOptions, out).write(value, 0);
}

void appendCanonicalJsonString(std::string& out, std::string_view text)
{
    Writer(canonicalOptions, out).writeText(text);
}

// Address alone is not enough, since an object and its first member can share one; the type tells
// them apart. The returned pointer survives later share() calls because appending to a deque does
// not move its elements.
std::optional<std::string>* CanonicalTextCache::find(const void* address, const std::type_info& type)
{
    for (Entry& entry : entries_) {
        if (entry.address == address && *entry.type == type)
            return &entry.text;
    }
    return nullptr;
}

// Stores only a view of the key and a pointer to the value, so both must stay alive until the text
// is taken. On a repeated key the function is replaced along with the pointer, because the new
// value may have another type.
CanonicalJsonObjectWriter& CanonicalJsonObjectWriter::add(std::string_view key, const void* value, Append write)
{
    for (Member& member : members_) {
        if (member.key == key) {
            member.value = value;
            member.append = write;
            return *this;
        }
    }
    members_.push_back(Member{key, value, write});
    return *this;
}

void CanonicalJsonObjectWriter::appendTo(std::string& out)
{
    const auto less = [](const Member& a, const Member& b) { return jsonSortedKeyLess(a.key, b.key); };
    // Sorts the member list in place. add() keeps keys distinct, so the result does not depend on
    // the order of the calls.
    if (!std::is_sorted(members_.begin(), members_.end(), less))
        std::sort(members_.begin(), members_.end(), less);
    out += '{';
    for (std::size_t m = 0; m < members_.size(); ++m) {
        if (m != 0)
            out += ',';
        appendCanonicalJsonString(out, members_[m].key);
        out += ':';
        // May recurse: a record with its own writeCanonical gets a nested writer that shares this
        // cache.
        members_[m].append(out, members_[m].value, cache_);
    }
    out += '}';
}

// Leaves the members in place, so a second call writes the object again from the referenced values
// as they are then, apart from any text the cache has kept.
std::string CanonicalJsonObjectWriter::take()
{
    std::string out;
    out.reserve(1024);
    appendTo(out);
    return out;
}

Bytes canonicalJsonBytes(const JsonValue& value)
{
    return bytesFromString(canonicalJson(value));
}

} // namespace korvel
