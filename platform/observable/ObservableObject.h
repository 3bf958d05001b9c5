#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <utility>

namespace korvel {

// A main-thread object whose Published members notify on every assignment, also of an equal value:
// objectWillChange() before the value is stored, then didChange(property).
class ObservableObject : public QObject {
    Q_OBJECT
public:
    explicit ObservableObject(QObject* parent = nullptr) : QObject(parent) {}

    void notifyWillChange() { emit objectWillChange(); }
    void notifyDidChange(const char* property) { emit didChange(QString::fromUtf8(property)); }

signals:
    void objectWillChange();
    void didChange(const QString& property);
};

template <class T>
class Published {
public:
    Published(ObservableObject* owner, const char* name, T initial = T{})
        : owner_(owner), name_(name), value_(std::move(initial))
    {
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }
    operator const T&() const { return value_; }
    const T* operator->() const { return &value_; }
    const char* name() const { return name_; }

    void set(T value)
    {
        owner_->notifyWillChange();
        value_ = std::move(value);
        owner_->notifyDidChange(name_);
    }
    Published& operator=(T value)
    {
        set(std::move(value));
        return *this;
    }
    // Changes the value in place and notifies once.
    template <class F>
    void mutate(F&& fn)
    {
        owner_->notifyWillChange();
        std::forward<F>(fn)(value_);
        owner_->notifyDidChange(name_);
    }

private:
    ObservableObject* owner_;
    const char* name_;
    T value_;
};

} // namespace korvel
