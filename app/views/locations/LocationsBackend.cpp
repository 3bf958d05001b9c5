/*
 * Default panel factories: they ignore their arguments and return null, creating no widget.
 */
#include "app/views/locations/LocationsBackend.h"

namespace korvel {

QWidget* LocationsBackend::makeDedicatedIPPanel(bool, std::function<void()>, QWidget*)
{
    return nullptr;
}

QWidget* LocationsBackend::makePrivateIPPanel(bool, QWidget*)
{
    return nullptr;
}

} // namespace korvel
