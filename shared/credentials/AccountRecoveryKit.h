#pragma once

#include <string>

namespace korvel {

// The recovery kit shown until the user confirms having saved it.
struct AccountRecoveryKit {
    std::string supportCode;
    std::string recoveryKey;
    bool operator==(const AccountRecoveryKit&) const = default;
};

} // namespace korvel
