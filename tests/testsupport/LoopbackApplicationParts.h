#pragma once

#include "app/shell/AppRuntime.h"
#include "app/vpn/NetworkPathObserver.h"
#include "platform/http/HTTP.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/testsupport/FakeService.h"

#include <memory>

namespace korvel::test {

// The application's parts for a window test: the defaults given, the loopback service, the process's keychain,
// the path monitor given and the in-process VPN service (whose tunnels have no provider). The caller adds the
// store factory. The VPN service keeps its profiles in `profiles` when given.
inline AppRuntime::Parts
loopbackApplicationParts(std::shared_ptr<platform::UserDefaults> defaults, FakeService& service,
                         std::shared_ptr<platform::FakePathMonitor> pathMonitor,
                         std::shared_ptr<platform::MemoryVPNPreferencesStore> profiles = nullptr)
{
    AppRuntime::Parts parts;
    parts.defaults = std::move(defaults);
    parts.preferredLanguages = {"en-US"};
    parts.api = std::make_shared<LiveAPIClient>(
        service.baseURL(), std::make_shared<platform::QtHTTPTransport>(service.transportOptions()));
    parts.credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                                KorvelCredentialStore::keychain().accessibility());
    parts.networkPathObserver = std::make_shared<NetworkPathObserver>(std::move(pathMonitor));
    platform::InProcessTunnelHosting::Options hosting;
    hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    hosting.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost>) {
        return std::shared_ptr<platform::PacketTunnelProvider>();
    };
    if (!profiles)
        profiles = std::make_shared<platform::MemoryVPNPreferencesStore>();
    parts.vpnService =
        platform::LocalVPNService::create(std::move(profiles), SharedIdentifiers::applicationBundleIdentifier,
                                          std::make_shared<platform::InProcessTunnelHosting>(hosting));
    return parts;
}

} // namespace korvel::test
