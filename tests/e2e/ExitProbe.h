#pragma once

#include "app/vpn/VPNController.h"
#include "platform/http/HTTP.h"
#include "platform/url/URL.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <memory>
#include <string>

namespace korvel::e2e {

// A journey's connectivity probe, at the exit's inner address, which only the tunnel reaches; the probe's own host
// is built in and lies outside the world.
inline DataPlaneProbe probeInsideTheTunnel(const std::string& innerHost)
{
    DataPlaneProbe probe;
    probe.url = *platform::URL::parse("http://" + innerHost + "/generate_204");
    probe.makeTransport = [] { return std::make_unique<platform::QtHTTPTransport>(); };
    return probe;
}

// The same for a controller the application runtime built.
inline void probeInsideTheTunnel(VPNController& controller, const std::string& innerHost)
{
    testAccess(controller).tunnelAttempt().dataPlaneProbe() = probeInsideTheTunnel(innerHost);
}

} // namespace korvel::e2e
