#include "shared/tunnel/DirectDataPlaneAuthentication.h"

namespace korvel {

std::string DirectDataPlaneAuthentication::Failure::errorDescription() const
{
    switch (case_) {
    case Case::interrupted:
        return "The tunnel went down before its data path was verified.";
    case Case::timedOut:
        return "The tunnel's data path was not verified in time.";
    }
    return "The tunnel's data path could not be verified.";
}

} // namespace korvel
