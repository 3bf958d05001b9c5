#pragma once

#include "platform/tunnelhost/TunnelDNS.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::platform {

// DNS through systemd-resolved over D-Bus: the tunnel link gets the servers, the routing domain "~." (every
// name) and the default route for DNS; revert hands the link back to resolved's defaults. Link settings die
// with the link, so a crashed run leaves nothing here.
class ResolvedDNS : public TunnelDNS {
public:
    // busAddress: a bus to use instead of the system bus (tests).
    explicit ResolvedDNS(std::optional<std::string> busAddress = std::nullopt);
    ~ResolvedDNS() override;

    // resolved answers on the bus and the resolver file points at it (its stub or its generated file).
    static bool isInUse(const std::filesystem::path& resolvConf, std::optional<std::string> busAddress = std::nullopt);

    void recoverLeftovers() override {}
    void apply(const DNSSettings& settings, int interfaceIndex) override;
    void revert() override;

private:
    std::optional<std::string> busAddress_;
    std::string connectionName_;
    std::optional<int> appliedIndex_;
};

} // namespace korvel::platform
