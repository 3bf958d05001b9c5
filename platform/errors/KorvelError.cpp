#include "platform/errors/KorvelError.h"

#include <mutex>

namespace korvel {

namespace {

std::recursive_mutex& describeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace

KorvelError::KorvelError(const KorvelError& other) noexcept : std::exception(other)
{
    std::lock_guard lock(describeMutex());
    try {
        whatCache_ = other.whatCache_;
    } catch (...) {
        // Out of memory: the copy builds its own text on first use.
    }
}

KorvelError& KorvelError::operator=(const KorvelError& other) noexcept
{
    if (this != &other) {
        std::exception::operator=(other);
        std::lock_guard lock(describeMutex());
        try {
            whatCache_ = other.whatCache_;
        } catch (...) {
            whatCache_.clear();
        }
    }
    return *this;
}

// One error object may be described on several threads at once (a failure handed to several awaiters, a
// worker logging what the main thread reports): the text is built once, on the first call, and never
// rewritten, so every caller gets the same text at the same address. Recursive: a description may describe
// another error.
const char* KorvelError::what() const noexcept
{
    std::lock_guard lock(describeMutex());
    if (whatCache_.empty()) {
        try {
            std::string text = errorDescription();
            if (text.empty()) {
                return "";
            }
            whatCache_ = std::move(text);
        } catch (...) {
            return "korvel error";
        }
    }
    return whatCache_.c_str();
}

} // namespace korvel
