/*
 * Picks the text for a stopped start-up from the error's kind, shows it in both lines, and later
 * removes it again by comparing wording. Because no record is kept of which text was shown, the
 * choosing and the clearing must know the same set of texts.
 */
#include "app/store/Notices.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"

#include <string_view>

namespace korvel {

namespace {

using NoticeText = std::string_view AppCopy::*;

// Which text says what stopped the start-up: the stored credentials' own state where that is the cause.
NoticeText setupIssueTextOf(const std::exception_ptr& error, bool bundleSetAside)
{
    using Failure = LocalAccountStateError;
    if (!error)
        return &AppCopy::setupIssue;
    try {
        // Rethrowing is how the type behind an `exception_ptr` is found; the handlers below keep
        // the exception from leaving this function.
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        switch (failure.kind()) {
        case Failure::Case::credentialBundleCorrupt:
            // The set-aside notice needs both the corrupt bundle and the stored mark that it was
            // set aside; without the mark the general setup text is used.
            return bundleSetAside ? &AppCopy::credentialSetAsideNotice : &AppCopy::setupIssue;
        case Failure::Case::credentialBundleOfNewerVersion:
            return &AppCopy::credentialNewerVersionNotice;
        case Failure::Case::credentialItemOfAnotherUser:
            return &AppCopy::credentialOtherUserNotice;
        default:
            break;
        }
    } catch (...) {
    }
    return &AppCopy::setupIssue;
}

} // namespace

Notices::Notices(ObservableObject& publisher, std::shared_ptr<platform::UserDefaults> defaults)
    : message(&publisher, "message"), bootstrapErrorMessage(&publisher, "bootstrapErrorMessage"),
      defaults_(std::move(defaults))
{
}

void Notices::showSetupIssue(const std::exception_ptr& error)
{
    const bool setAside = defaults_->boolValue(preferences::credentialBundleSetAside.key);
    std::string text(AppCopy::current().*setupIssueTextOf(error, setAside));
    message = text;
    bootstrapErrorMessage = text;
}

void Notices::clearSetupIssueTexts()
{
    // In any language: the text may have been published before the language changed.
    const auto isSetupIssue = [](const std::optional<std::string>& text) {
        if (!text)
            return false;
        for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
            const AppCopy& copy = AppCopy::forLanguage(language);
            // Four texts in three languages give up to twelve comparisons. A text newly returned
            // by `setupIssueTextOf` has to be added here, or it would stay on screen after
            // recovery.
            for (NoticeText member : {&AppCopy::setupIssue, &AppCopy::credentialSetAsideNotice,
                                      &AppCopy::credentialNewerVersionNotice, &AppCopy::credentialOtherUserNotice})
                if (*text == copy.*member)
                    return true;
        }
        return false;
    };
    // Each line is judged by itself, so an unrelated message that has since replaced the setup
    // text stays while the start-up line is cleared.
    if (isSetupIssue(message.get()))
        message = std::nullopt;
    if (isSetupIssue(bootstrapErrorMessage.get()))
        bootstrapErrorMessage = std::nullopt;
}

} // namespace korvel
