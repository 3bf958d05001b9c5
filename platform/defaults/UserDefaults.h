#pragma once

#include "platform/types/Bytes.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvel::platform {

struct DefaultsValue;
using DefaultsArray = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

// A stored preference value. The type stays as stored: a Boolean is never an integer.
struct DefaultsValue {
    std::variant<bool, std::int64_t, double, std::string, Bytes, DefaultsArray, DefaultsDictionary> value;

    bool isBool() const { return std::holds_alternative<bool>(value); }
    bool operator==(const DefaultsValue&) const = default;
};

// Preference storage. Reading an absent key gives false / 0 / nullopt, and object() tells absent apart.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    ~UserDefaults() override = default;

    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void removeObject(const std::string& key) = 0;
    virtual std::map<std::string, DefaultsValue> dictionaryRepresentation() const = 0;

    // Platform-style readers: bool() is true only for a stored true or a non-zero number or a "YES"/"true"/"1"
    // string; integer() converts numbers and numeric strings; string() returns a stored string only.
    bool boolValue(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;

    void set(const std::string& key, bool v) { set(key, DefaultsValue{v}); }
    void set(const std::string& key, int v) { set(key, DefaultsValue{std::int64_t{v}}); }
    void set(const std::string& key, std::int64_t v) { set(key, DefaultsValue{v}); }
    void set(const std::string& key, double v) { set(key, DefaultsValue{v}); }
    void set(const std::string& key, std::string v) { set(key, DefaultsValue{std::move(v)}); }
    void set(const std::string& key, const char* v) { set(key, DefaultsValue{std::string(v)}); }
    void set(const std::string& key, Bytes v) { set(key, DefaultsValue{std::move(v)}); }

    // Calls fn (in context's thread) after the key was set or removed.
    QMetaObject::Connection observe(const std::string& key, QObject* context, std::function<void()> fn);

    // While one lives, what this thread sets or removes is read back at once but written to disk together when
    // the outermost one ends: one durable write instead of one per change. A crash before its end loses those
    // changes as if it had come before them, so it spans only changes that may be lost together, with no step
    // in between that relies on one of them being on disk. Other threads' changes are written as they come.
    class SavedTogether {
    public:
        explicit SavedTogether(UserDefaults& defaults) : defaults_(defaults) { defaults_.beginSavingTogether(); }
        ~SavedTogether() { defaults_.endSavingTogether(); }
        SavedTogether(const SavedTogether&) = delete;
        SavedTogether& operator=(const SavedTogether&) = delete;

    private:
        UserDefaults& defaults_;
    };

    // As SavedTogether, but the write waits until the loop of the store's thread has handled what is queued by
    // then (a window's update of the changes among it), so a screen shows them before the disk is waited for.
    // Only for changes that record what already happened, with nothing after them relying on them being on
    // disk. Any write before it takes them along; one still waiting when the application quits or the store
    // goes away is made then.
    class SavedAfterThisTurn {
    public:
        explicit SavedAfterThisTurn(UserDefaults& defaults) : defaults_(defaults) { defaults_.beginSavingTogether(); }
        ~SavedAfterThisTurn() { defaults_.endSavingAfterThisTurn(); }
        SavedAfterThisTurn(const SavedAfterThisTurn&) = delete;
        SavedAfterThisTurn& operator=(const SavedAfterThisTurn&) = delete;

    private:
        UserDefaults& defaults_;
    };

    static UserDefaults& standard();
    static void setStandard(std::shared_ptr<UserDefaults> defaults);

protected:
    // A store that writes each change at once defers this thread's writes from begin to the matching end.
    virtual void beginSavingTogether() {}
    virtual void endSavingTogether() {}
    virtual void endSavingAfterThisTurn() { endSavingTogether(); }

signals:
    // Emitted after a key was set (also to an equal value) or an existing key was removed.
    void valueChanged(const QString& key);
};

} // namespace korvel::platform
