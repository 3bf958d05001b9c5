#pragma once

#include "platform/concurrency/LivenessGuard.h"
#include "platform/concurrency/MainThreadExecutor.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace korvel {

// A main-thread object whose Published members notify on every assignment, also of an equal value:
// objectWillChange() before the value is stored, then didChange(property). Its signals are emitted and
// its values changed on the main thread only (debug builds stop otherwise); another thread publishes through
// a Published member's anyThreadSetter(), which goes through the main loop.
class ObservableObject : public QObject {
    Q_OBJECT
public:
    explicit ObservableObject(QObject* parent = nullptr) : QObject(parent) {}

    void notifyWillChange() { emit objectWillChange(); }
    void notifyDidChange(const char* property) { emit didChange(QString::fromUtf8(property)); }

    // Expires when this object is destroyed; changes queued from other threads check it.
    std::weak_ptr<const void> liveness() const { return liveness_.weak(); }

signals:
    void objectWillChange();
    void didChange(const QString& property);

private:
    LivenessGuard liveness_;
};

template <class T> class Published {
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

    // Main thread.
    void set(T value)
    {
        assertMainThread("Published::set");
        owner_->notifyWillChange();
        value_ = std::move(value);
        owner_->notifyDidChange(name_);
    }
    Published& operator=(T value)
    {
        set(std::move(value));
        return *this;
    }
    // Changes the value in place and notifies once. Main thread.
    template <class F> void mutate(F&& fn)
    {
        assertMainThread("Published::mutate");
        owner_->notifyWillChange();
        std::forward<F>(fn)(value_);
        owner_->notifyDidChange(name_);
    }

    // Main thread: a setter that any thread may keep and call, at any time. Each call assigns on the main
    // loop, in the order of the calls, and is dropped when the owner is gone by then.
    std::function<void(T)> anyThreadSetter()
    {
        assertMainThread("Published::anyThreadSetter");
        return [this, owner = owner_->liveness()](T value) {
            auto boxed = std::make_shared<T>(std::move(value));
            MainThreadExecutor::shared().post(owner, [this, boxed] { set(std::move(*boxed)); });
        };
    }

private:
    ObservableObject* owner_;
    const char* name_;
    T value_;
};

// A Published member that everyone may read and only Owner writes: its members (and lambdas inside them) set,
// mutate and hand out setters as with Published; everyone else sees the readers only. Owner may also hand the
// writable Published to a friend of its own, such as a test seam.
template <class T, class Owner> class ReadOnlyPublished : private Published<T> {
public:
    using Published<T>::Published;
    using Published<T>::get;
    using Published<T>::operator();
    using Published<T>::operator const T&;
    using Published<T>::operator->;
    using Published<T>::name;
    ReadOnlyPublished(const ReadOnlyPublished&) = delete;
    ReadOnlyPublished& operator=(const ReadOnlyPublished&) = delete;

private:
    friend Owner;
    ReadOnlyPublished& operator=(T value)
    {
        Published<T>::set(std::move(value));
        return *this;
    }
};

} // namespace korvel
