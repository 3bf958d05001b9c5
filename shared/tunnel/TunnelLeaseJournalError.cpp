/*
 * Maps each error kind to one fixed English sentence. The keychain kind alone adds a value, so
 * status 5 reads "Tunnel lease journal keychain status 5."; the empty return answers for a value
 * outside the enum.
 */
#include "shared/tunnel/TunnelLeaseJournalError.h"

namespace korvel {

std::string TunnelLeaseJournalError::errorDescription() const
{
    switch (case_) {
    case Case::keychain:
        return "Tunnel lease journal keychain status " + std::to_string(status_) + ".";
    case Case::encoding:
        return "Tunnel lease journal encoding failed.";
    case Case::invalidRecord:
        return "Tunnel lease journal record is invalid.";
    case Case::recordConflict:
        return "Tunnel lease journal record conflict.";
    case Case::verification:
        return "Tunnel lease journal write could not be verified.";
    }
    return {};
}

} // namespace korvel
