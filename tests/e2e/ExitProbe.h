#pragma once

#include "app/vpn/DataPlaneProbe.h"
#include "platform/http/HTTP.h"
#include "platform/url/URL.h"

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

} // namespace korvel::e2e
