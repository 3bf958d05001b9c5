#pragma once

#include "platform/json/Json.h"
#include "platform/url/URL.h"
#include "shared/models/RawValueEnum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class ClientReleaseDistribution { appStore, directDownload };
template <> struct RawValues<ClientReleaseDistribution> {
    static constexpr std::string_view typeName = "ClientReleaseDistribution";
    static constexpr std::pair<ClientReleaseDistribution, std::string_view> cases[] = {
        {ClientReleaseDistribution::appStore, "app_store"},
        {ClientReleaseDistribution::directDownload, "direct_download"},
    };
};
namespace platform {
class Bundle;
}

// Whether the running build is distributed by direct download: the bundle's "KorvelClientDistribution" is exactly
// the text "direct_download" (any other value or type, or none, is a store build). Read anew on every call; each
// executable reads its own main bundle.
bool isDirectDownloadBuild();
bool isDirectDownloadBuild(const platform::Bundle& bundle);

enum class ClientReleaseChannel { appStore, testFlight, directDownload, unavailable };
template <> struct RawValues<ClientReleaseChannel> {
    static constexpr std::string_view typeName = "ClientReleaseChannel";
    static constexpr std::pair<ClientReleaseChannel, std::string_view> cases[] = {
        {ClientReleaseChannel::appStore, "app_store"},
        {ClientReleaseChannel::testFlight, "testflight"},
        {ClientReleaseChannel::directDownload, "direct_download"},
        {ClientReleaseChannel::unavailable, "unavailable"},
    };
};
enum class ClientReleaseAvailabilityCustomerFacingStatus { connectReady, setupAvailable, appStoreOnly };
template <> struct RawValues<ClientReleaseAvailabilityCustomerFacingStatus> {
    static constexpr std::string_view typeName = "ClientReleaseAvailabilityCustomerFacingStatus";
    static constexpr std::pair<ClientReleaseAvailabilityCustomerFacingStatus, std::string_view> cases[] = {
        {ClientReleaseAvailabilityCustomerFacingStatus::connectReady, "connect_ready"},
        {ClientReleaseAvailabilityCustomerFacingStatus::setupAvailable, "setup_available"},
        {ClientReleaseAvailabilityCustomerFacingStatus::appStoreOnly, "app_store_only"},
    };
};

// State of the direct-download package.
struct ClientDirectDownloadReadiness {
    bool enabled = false;
    bool installReady = false;
    bool connectionReady = false;

    bool operator==(const ClientDirectDownloadReadiness&) const = default;

    static ClientDirectDownloadReadiness decode(const JsonValue& json);
    JsonValue encode() const;
};

// State of the release's tunnel runtime.
struct ClientRuntimeReadiness {
    bool packetTunnelReady = false;
    bool signedCoreReady = false;
    bool connectionReady = false;

    bool fullyReady() const { return packetTunnelReady && signedCoreReady && connectionReady; }

    bool operator==(const ClientRuntimeReadiness&) const = default;

    static ClientRuntimeReadiness decode(const JsonValue& json);
    JsonValue encode() const;
};

// What a customer can do with the release.
struct ClientReleaseAvailability {
    bool installReady = false;
    bool connectionReady = false;
    ClientReleaseAvailabilityCustomerFacingStatus customerFacingStatus{};

    using CustomerFacingStatus = ClientReleaseAvailabilityCustomerFacingStatus;

    bool operator==(const ClientReleaseAvailability&) const = default;

    static ClientReleaseAvailability decode(const JsonValue& json);
    JsonValue encode() const;
};

// Where the release can be obtained; parsed only by the derived addresses.
struct ReleaseURLs {
    std::optional<std::string> appStore;
    std::optional<std::string> macAppStore;
    std::optional<std::string> officialDownload;
    std::optional<std::string> support;

    bool operator==(const ReleaseURLs&) const = default;

    static ReleaseURLs decode(const JsonValue& json);
    JsonValue encode() const;
};

// The client release the service calls current for a platform and distribution channel.
struct ClientRelease {
    std::string platform;
    // In the version grammar; not checked on decode.
    std::string version;
    bool updateRequired = false;
    std::vector<std::string> releaseNotes;
    std::optional<ClientReleaseDistribution> distribution;
    std::optional<ClientReleaseChannel> releaseChannel;
    std::optional<ClientDirectDownloadReadiness> directDownload;
    std::optional<ClientRuntimeReadiness> runtime;
    std::optional<ClientReleaseAvailability> availability;
    ReleaseURLs urls;

    // One to four dot-separated ASCII decimal parts, each fitting a signed 64-bit integer; none otherwise.
    static std::optional<std::vector<std::int64_t>> versionComponents(std::string_view version);
    // Compares position by position, a missing position counting as 0 (1.2 equals 1.2.0.0).
    static bool isVersion(const std::vector<std::int64_t>& version, const std::vector<std::int64_t>& lowerThan);

    // False when the installed version is none or either version is outside the grammar.
    bool isNewer(const std::optional<std::string>& installedVersion) const;
    bool isAtLeastInstalledVersion(const std::optional<std::string>& installedVersion) const;

    // macAppStore on "macos", else appStore; no fallback between the two.
    std::optional<platform::URL> appStoreUpdateURL() const;
    // officialDownload, only for a direct-download release whose package is enabled and install-ready.
    std::optional<platform::URL> directDownloadUpdateURL() const;
    bool runtimeConnectionReady() const;

    bool operator==(const ClientRelease&) const = default;

    static ClientRelease decode(const JsonValue& json);
    JsonValue encode() const;
};

// The reply of the release fetch; an empty object or a null release means no release.
struct ClientReleaseResponse {
    std::optional<ClientRelease> release;

    bool operator==(const ClientReleaseResponse&) const = default;

    static ClientReleaseResponse decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
