#include "platform/errors/KorvelError.h"

namespace korvel {

const char* KorvelError::what() const noexcept
{
    try {
        whatCache_ = errorDescription();
    } catch (...) {
        return "korvel error";
    }
    return whatCache_.c_str();
}

} // namespace korvel
