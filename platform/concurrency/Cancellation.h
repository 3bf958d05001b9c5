#pragma once

#include "platform/errors/KorvelError.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace korvel {

class CancellationError : public KorvelError {
public:
    std::string errorDescription() const override { return "The operation was cancelled."; }
};

// A shared cancellation flag. Copies refer to the same flag. cancel() is thread-safe; callbacks run on the
// thread that cancels, once, outside any internal lock. A default-constructed token is never cancelled
// unless cancel() is called on it or on a copy of it.
class CancellationToken {
public:
    CancellationToken();

    bool isCancelled() const;
    void cancel() const;

    // Runs fn when the token is cancelled (at once when it already is). Returns an id for removeCallback.
    std::uint64_t onCancel(std::function<void()> fn) const;
    void removeCallback(std::uint64_t id) const;

    // A token that is cancelled when this one is, and can also be cancelled on its own.
    CancellationToken child() const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Throws CancellationError when the token is cancelled.
void checkCancellation(const CancellationToken& token);

// Runs a callback on cancellation for the lifetime of this object.
class CancellationRegistration {
public:
    CancellationRegistration(const CancellationToken& token, std::function<void()> fn);
    ~CancellationRegistration();
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

private:
    CancellationToken token_;
    std::uint64_t id_;
};

} // namespace korvel
