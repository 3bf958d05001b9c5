#pragma once

#include "platform/observable/ObservableObject.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

namespace platform {
class UserDefaults;
}

// The account's two lines of text for the person: the general message line and the start-up's error line. The
// store and its parts write them here and nowhere else; screens read them as the store's `message` and
// `bootstrapErrorMessage`. Main thread only.
class Notices final {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, Notices>;

    // Publishes through `publisher`; `defaults` say whether stored credentials were set aside.
    Notices(ObservableObject& publisher, std::shared_ptr<platform::UserDefaults> defaults);
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    ReadOnly<std::optional<std::string>> message;
    ReadOnly<std::optional<std::string>> bootstrapErrorMessage;

    void showMessage(std::string text) { message = std::move(text); }
    void clearMessage() { message = std::nullopt; }
    void showBootstrapError(std::string text) { bootstrapErrorMessage = std::move(text); }
    void clearBootstrapError() { bootstrapErrorMessage = std::nullopt; }
    // Both lines say what stopped the start-up: the stored credentials' own text where their state is the cause
    // of `error`, the setup text otherwise (and without an error).
    void showSetupIssue(const std::exception_ptr& error = nullptr);
    // Clears a line that shows one of those texts, in whichever language it was shown.
    void clearSetupIssueTexts();

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

} // namespace korvel
