#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvel::credtest {

enum class Location { application, extension };

inline std::string locationName(const ::testing::TestParamInfo<Location>& info)
{
    return info.param == Location::application ? "application" : "extension";
}

// Fresh in-memory keychains for the data-protection and the legacy store, and a main bundle whose path says
// which deliverable runs.
class KeychainFixture {
public:
    explicit KeychainFixture(Location location = Location::application)
        : keychain(std::make_shared<platform::MemoryKeychain>()), legacy(std::make_shared<platform::MemoryKeychain>())
    {
        platform::KeychainStores::setDataProtection(keychain);
        // In the tunnel host the data-protection store is the system store.
        platform::KeychainStores::setSystem(keychain);
        platform::KeychainStores::setLegacy(legacy);
        setLocation(location);
    }
    ~KeychainFixture() { setLocation(Location::application); }

    // The bundle folders are never created: only their names tell the stores which deliverable runs.
    static void setLocation(Location location)
    {
        static const korvel::testing::TemporaryDirectory folder("korvel-credentials");
        const auto& base = folder.path();
        auto path = location == Location::application ? base / "korvelVPN.app"
                                                      : base / "com.korvel.vpn.macos.tunnel.systemextension";
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(path));
    }

    std::shared_ptr<platform::MemoryKeychain> keychain;
    std::shared_ptr<platform::MemoryKeychain> legacy;
};

// A record that passes every completeness check: a prepared lease with its configuration fields.
TunnelLeaseJournalRecord completeRecord(const std::string& journalId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                        const std::string& tunnelSessionId = "tunnel-session-0001");
std::string publicKeyBase64ForSeed(std::uint8_t seed);

} // namespace korvel::credtest
