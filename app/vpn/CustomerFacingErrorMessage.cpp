#include "app/vpn/CustomerFacingErrorMessage.h"

#include "app/copy/AppCopy.h"

namespace korvel {

std::string customerFacingErrorText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return customerFacingErrorMessage(error, AppCopy::current());
    } catch (...) {
        return customerFacingErrorMessage(VPNControllerError(VPNControllerError::Case::connectionInterrupted),
                                          AppCopy::current());
    }
}

} // namespace korvel
