#pragma once

// Identifiers that tie the application, the tunnel host and the platform together. Changing one cuts a
// side off from the items, the host or the queue that the other side expects.
namespace korvel::SharedIdentifiers {

// Keychain access group of every item both deliverables read or write; the part before the first dot is
// the developer team identifier.
inline constexpr const char* keychainAccessGroup = "4HQJ7TWX2R.com.korvel.vpn.shared";
// Keychain service of the device's WireGuard (X25519) identity.
inline constexpr const char* wireGuardIdentityKeychainService = "com.korvel.vpn.review-safe-wireguard";
// Older account name of the identity item; read as a fallback.
inline constexpr const char* legacyIdentityAccount = "device-x25519-v1";
// Bundle identifier of the application; the tunnel host serves only its VPN profiles.
inline constexpr const char* applicationBundleIdentifier = "com.korvel.vpn.macos";
// Bundle identifier of the packet-tunnel host; also the VPN profile's provider bundle identifier.
inline constexpr const char* tunnelExtensionBundleIdentifier = "com.korvel.vpn.macos.tunnel";
// Label of the serial queue of the application's network path monitor.
inline constexpr const char* networkPathQueueLabel = "com.korvel.vpn.network-path";

} // namespace korvel::SharedIdentifiers
