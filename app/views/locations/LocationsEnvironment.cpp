/*
 * Both panel factories ignore their arguments and return null, so callers receive no widget.
 */
#include "app/views/locations/LocationsEnvironment.h"

namespace korvel {

QWidget* LocationsEnvironment::makeDedicatedIPPanel(bool, std::function<void()>, QWidget*)
{
    return nullptr;
}

QWidget* LocationsEnvironment::makePrivateIPPanel(bool, QWidget*)
{
    return nullptr;
}

} // namespace korvel
