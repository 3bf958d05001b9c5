/*
 * Builds the version text from two main bundle entries: "1.4" and "27" give "1.4(27)".
 */
#include "app/vpn/PendingTunnelSignal.h"

#include "platform/bundle/Bundle.h"

namespace korvel {

std::string appVersionString()
{
    const auto& bundle = platform::Bundle::main();
    return bundle.stringValue("CFBundleShortVersionString").value_or("unknown") + "(" +
           bundle.stringValue("CFBundleVersion").value_or("unknown") + ")";
}

} // namespace korvel
