#pragma once

#include "app/vpn/VPNController.h"
#include "platform/http/HTTP.h"
#include "platform/url/URL.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <memory>
#include <string>

namespace korvel::e2e {

// Points a journey's connectivity probe at the exit's inner address, which only the tunnel reaches; the probe's own
// host is built in and lies outside the world.
inline void probeInsideTheTunnel(VPNController& controller, const std::string& innerHost)
{
    auto& probe = testAccess(controller).tunnelAttempt().dataPlaneProbe();
    probe.url = *platform::URL::parse("http://" + innerHost + "/generate_204");
    probe.makeTransport = [] { return std::make_unique<platform::QtHTTPTransport>(); };
}

} // namespace korvel::e2e
