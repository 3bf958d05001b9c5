/*
 * Builds error states whose text can be told again in another language. Each failureState overload
 * wraps its source in a function from AppCopy to text, and followingTheLanguage stores that
 * function beside the text for the current copy.
 */
#include "app/vpn/CustomerFacingErrorMessage.h"

#include "app/copy/AppCopy.h"

namespace korvel {

namespace {

std::string failureTextIn(const std::exception_ptr& failure, const AppCopy& copy)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return customerFacingErrorMessage(error, copy);
    } catch (...) {
        return customerFacingErrorMessage(VPNControllerError(VPNControllerError::Case::connectionInterrupted), copy);
    }
}

ConnectionState followingTheLanguage(std::function<std::string(const AppCopy&)> in)
{
    // The text must be made before the return, because in is moved into the state there.
    std::string now = in(AppCopy::current());
    return ConnectionState::error(std::move(now), std::move(in));
}

} // namespace

std::string customerFacingErrorText(const std::exception_ptr& failure)
{
    return failureTextIn(failure, AppCopy::current());
}

ConnectionState failureState(const std::exception_ptr& failure)
{
    // The captured exception_ptr keeps the exception alive for as long as the state may have to
    // retell it.
    return followingTheLanguage([failure](const AppCopy& copy) { return failureTextIn(failure, copy); });
}

ConnectionState failureState(VPNControllerError::Case error)
{
    return followingTheLanguage(
        [error](const AppCopy& copy) { return customerFacingErrorMessage(VPNControllerError(error), copy); });
}

ConnectionState failureState(std::string_view AppCopy::*text)
{
    return followingTheLanguage([text](const AppCopy& copy) { return std::string(copy.*text); });
}

} // namespace korvel
