/*
 * Turns stored preference values into the type a caller asks for and holds the process-wide store.
 * Each typed reader fetches the value through the virtual object() and tests the variant's
 * alternatives. Strings that should be numbers go through the parsers at the top, and a missing or
 * unconvertible value ends as false, 0 or nullopt. observe() narrows the store's valueChanged
 * signal down to one key. standard() and setStandard() share one mutex-guarded state that keeps a
 * replaced store alive.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/bundle/Bundle.h"
#include "platform/defaults/FileDefaults.h"

#include <QCoreApplication>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace korvel::platform {

namespace {

std::string trimmedLower(const std::string& text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string out = text.substr(begin, end - begin);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// C-locale number parsing of the whole (trimmed) text.
std::optional<std::int64_t> parseInteger(const std::string& text)
{
    std::string t = trimmedLower(text);
    if (t.empty())
        return std::nullopt;
    // strtoll sets errno only on failure, so a stale value from an earlier call would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    // "12abc" stops at the a and "1.5" at the point, so both are refused; a number beyond 64 bits
    // sets errno and is refused too, not clamped.
    if (errno != 0 || end != t.c_str() + t.size())
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<double> parseDouble(const std::string& text)
{
    std::string t = trimmedLower(text);
    if (t.empty())
        return std::nullopt;
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != 'e')
            return std::nullopt; // no "nan", "inf" or hex forms
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // A huge exponent still passes: "1e999" becomes infinity, which truncate() then clamps.
    if (end != t.c_str() + t.size())
        return std::nullopt;
    return v;
}

// Casting a double outside the int64 range is undefined, so NaN and out-of-range values are
// settled before the cast. The cast drops the fraction: -2.9 gives -2.
std::int64_t truncate(double d)
{
    if (std::isnan(d))
        return 0;
    // The literal is 2^63, one above the largest int64, so equality must be clamped too.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

struct StandardState {
    std::mutex mutex;
    std::shared_ptr<UserDefaults> current;
    std::vector<std::shared_ptr<UserDefaults>> retired; // standard() hands out references
};

StandardState& standardState()
{
    // Never freed, so the state can still be used while other statics are destroyed at exit.
    static StandardState* state = new StandardState;
    return *state;
}

} // namespace

bool UserDefaults::boolValue(const std::string& key) const
{
    auto v = object(key);
    if (!v)
        return false;
    if (auto* b = std::get_if<bool>(&v->value))
        return *b;
    if (auto* i = std::get_if<std::int64_t>(&v->value))
        return *i != 0;
    if (auto* d = std::get_if<double>(&v->value))
        return *d != 0 && !std::isnan(*d);
    if (auto* s = std::get_if<std::string>(&v->value)) {
        // Case and outer blanks do not matter: " Yes " is true. Otherwise the number decides: "2"
        // is true, "0.5" is true through parseDouble(), and "no" or "" falls through to false.
        auto t = trimmedLower(*s);
        if (t == "yes" || t == "true")
            return true;
        if (auto i = parseInteger(t))
            return *i != 0;
        if (auto d = parseDouble(t))
            return *d != 0;
    }
    return false;
}

std::int64_t UserDefaults::integer(const std::string& key) const
{
    auto v = object(key);
    if (!v)
        return 0;
    if (auto* b = std::get_if<bool>(&v->value))
        return *b ? 1 : 0;
    if (auto* i = std::get_if<std::int64_t>(&v->value))
        return *i;
    if (auto* d = std::get_if<double>(&v->value))
        return truncate(*d);
    if (auto* s = std::get_if<std::string>(&v->value)) {
        // Whole numbers are tried first because a double would round "9007199254740993". "3.7"
        // then gives 3, and twenty nines give the int64 maximum through truncate().
        if (auto i = parseInteger(*s))
            return *i;
        if (auto d = parseDouble(*s))
            return truncate(*d);
    }
    return 0;
}

double UserDefaults::doubleValue(const std::string& key) const
{
    auto v = object(key);
    if (!v)
        return 0;
    if (auto* b = std::get_if<bool>(&v->value))
        return *b ? 1 : 0;
    if (auto* i = std::get_if<std::int64_t>(&v->value))
        return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v->value))
        return *d;
    if (auto* s = std::get_if<std::string>(&v->value))
        return parseDouble(*s).value_or(0);
    return 0;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const
{
    auto v = object(key);
    if (!v)
        return std::nullopt;
    // No conversion here: a stored integer 5 gives nullopt, not "5".
    if (auto* s = std::get_if<std::string>(&v->value))
        return *s;
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const
{
    auto v = object(key);
    if (!v)
        return std::nullopt;
    if (auto* b = std::get_if<Bytes>(&v->value))
        return *b;
    return std::nullopt;
}

QMetaObject::Connection UserDefaults::observe(const std::string& key, QObject* context, std::function<void()> fn)
{
    const QString watched = QString::fromStdString(key);
    // The signal fires for every key, so the lambda filters. The connection ends when the context
    // or this store is destroyed.
    return connect(this, &UserDefaults::valueChanged, context, [watched, fn = std::move(fn)](const QString& changed) {
        if (changed == watched)
            fn();
    });
}

UserDefaults& UserDefaults::standard()
{
    auto& state = standardState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Creation happens under the lock, so two threads asking first get the same store.
    if (!state.current) {
        state.current = std::make_shared<FileDefaults>(FileDefaults::defaultFile(), FileDefaults::defaultLegacyFile());
        // Signals are delivered through the main thread's loop even when a worker asked first.
        if (auto* app = QCoreApplication::instance())
            state.current->moveToThread(app->thread());
    }
    return *state.current;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults)
{
    auto& state = standardState();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Callers may still hold references from standard(), so the old store is retired, not
    // released. After setting null, the next standard() builds the file store again.
    if (state.current)
        state.retired.push_back(std::move(state.current));
    state.current = std::move(defaults);
}

} // namespace korvel::platform
