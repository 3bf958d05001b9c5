#pragma once

#include "platform/tunnelhost/TunnelDNS.h"

#include <filesystem>

namespace korvel::platform {

// DNS through the resolver configuration file. apply keeps the original (file or symlink) under a backup
// name beside it and writes a new file; revert puts the original back. A backup found at start means a run
// crashed with the file rewritten, and recoverLeftovers restores it.
class ResolvConfDNS : public TunnelDNS {
public:
    explicit ResolvConfDNS(std::filesystem::path path = "/etc/resolv.conf");

    void recoverLeftovers() override;
    void apply(const DNSSettings& settings, int interfaceIndex) override;
    void revert() override;

    std::filesystem::path backupPath() const;
    // Marks that there was no file before apply, so revert removes it.
    std::filesystem::path absentMarkerPath() const;
    // The file's text for these settings; throws std::invalid_argument for a server that is no IP literal.
    static std::string render(const DNSSettings& settings);

private:
    void restore();

    std::filesystem::path path_;
};

} // namespace korvel::platform
