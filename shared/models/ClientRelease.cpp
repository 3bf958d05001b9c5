#include "shared/models/ClientRelease.h"

#include "shared/models/ModelCoding.h"

#include <algorithm>

namespace korvel {

ClientDirectDownloadReadiness ClientDirectDownloadReadiness::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ClientDirectDownloadReadiness out;
    out.enabled = r.required<bool>("enabled");
    out.installReady = r.required<bool>("installReady");
    out.connectionReady = r.required<bool>("connectionReady");
    return out;
}

JsonValue ClientDirectDownloadReadiness::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("enabled", enabled);
    w.set("installReady", installReady);
    w.set("connectionReady", connectionReady);
    return w.take();
}

ClientRuntimeReadiness ClientRuntimeReadiness::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ClientRuntimeReadiness out;
    out.packetTunnelReady = r.required<bool>("packetTunnelReady");
    out.signedCoreReady = r.required<bool>("signedCoreReady");
    out.connectionReady = r.required<bool>("connectionReady");
    return out;
}

JsonValue ClientRuntimeReadiness::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("packetTunnelReady", packetTunnelReady);
    w.set("signedCoreReady", signedCoreReady);
    w.set("connectionReady", connectionReady);
    return w.take();
}

ClientReleaseAvailability ClientReleaseAvailability::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ClientReleaseAvailability out;
    out.installReady = r.required<bool>("installReady");
    out.connectionReady = r.required<bool>("connectionReady");
    out.customerFacingStatus = r.required<ClientReleaseAvailabilityCustomerFacingStatus>("customerFacingStatus");
    return out;
}

JsonValue ClientReleaseAvailability::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("installReady", installReady);
    w.set("connectionReady", connectionReady);
    w.set("customerFacingStatus", customerFacingStatus);
    return w.take();
}

ReleaseURLs ReleaseURLs::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ReleaseURLs out;
    out.appStore = r.optional<std::string>("appStore");
    out.macAppStore = r.optional<std::string>("macAppStore");
    out.officialDownload = r.optional<std::string>("officialDownload");
    out.support = r.optional<std::string>("support");
    return out;
}

JsonValue ReleaseURLs::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.setIfPresent("appStore", appStore);
    w.setIfPresent("macAppStore", macAppStore);
    w.setIfPresent("officialDownload", officialDownload);
    w.setIfPresent("support", support);
    return w.take();
}

ClientRelease ClientRelease::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ClientRelease out;
    out.platform = r.required<std::string>("platform");
    out.version = r.required<std::string>("version");
    out.updateRequired = r.required<bool>("updateRequired");
    out.releaseNotes = r.required<std::vector<std::string>>("releaseNotes");
    out.distribution = r.optional<ClientReleaseDistribution>("distribution");
    out.releaseChannel = r.optional<ClientReleaseChannel>("releaseChannel");
    out.directDownload = r.optional<ClientDirectDownloadReadiness>("directDownload");
    out.runtime = r.optional<ClientRuntimeReadiness>("runtime");
    out.availability = r.optional<ClientReleaseAvailability>("availability");
    out.urls = r.required<ReleaseURLs>("urls");
    return out;
}

JsonValue ClientRelease::encode() const
{
    modelcoding::ObjectWriter w(10);
    w.set("platform", platform);
    w.set("version", version);
    w.set("updateRequired", updateRequired);
    w.set("releaseNotes", releaseNotes);
    w.setIfPresent("distribution", distribution);
    w.setIfPresent("releaseChannel", releaseChannel);
    w.setIfPresent("directDownload", directDownload);
    w.setIfPresent("runtime", runtime);
    w.setIfPresent("availability", availability);
    w.set("urls", urls);
    return w.take();
}

ClientReleaseResponse ClientReleaseResponse::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ClientReleaseResponse out;
    out.release = r.optional<ClientRelease>("release");
    return out;
}

JsonValue ClientReleaseResponse::encode() const
{
    modelcoding::ObjectWriter w(1);
    w.setIfPresent("release", release);
    return w.take();
}

std::optional<std::vector<std::int64_t>> ClientRelease::versionComponents(std::string_view version)
{
    std::vector<std::int64_t> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        if (part.empty() || components.size() == 4)
            return std::nullopt;
        std::int64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
                return std::nullopt;
        }
        components.push_back(value);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return components;
}

bool ClientRelease::isVersion(const std::vector<std::int64_t>& version, const std::vector<std::int64_t>& lowerThan)
{
    const std::size_t n = std::max(version.size(), lowerThan.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t a = i < version.size() ? version[i] : 0;
        const std::int64_t b = i < lowerThan.size() ? lowerThan[i] : 0;
        if (a != b)
            return a < b;
    }
    return false;
}

bool ClientRelease::isNewer(const std::optional<std::string>& installedVersion) const
{
    if (!installedVersion)
        return false;
    const auto release = versionComponents(version);
    const auto installed = versionComponents(*installedVersion);
    if (!release || !installed)
        return false;
    return isVersion(*installed, *release);
}

bool ClientRelease::isAtLeastInstalledVersion(const std::optional<std::string>& installedVersion) const
{
    if (!installedVersion)
        return false;
    const auto release = versionComponents(version);
    const auto installed = versionComponents(*installedVersion);
    if (!release || !installed)
        return false;
    return !isVersion(*release, *installed);
}

namespace {

std::optional<platform::URL> parsedURL(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    return platform::URL::parse(*text);
}

} // namespace

std::optional<platform::URL> ClientRelease::appStoreUpdateURL() const
{
    return parsedURL(platform == "macos" ? urls.macAppStore : urls.appStore);
}

std::optional<platform::URL> ClientRelease::directDownloadUpdateURL() const
{
    if (distribution != ClientReleaseDistribution::directDownload || !directDownload)
        return std::nullopt;
    if (!directDownload->enabled || !directDownload->installReady)
        return std::nullopt;
    return parsedURL(urls.officialDownload);
}

bool ClientRelease::runtimeConnectionReady() const
{
    return runtime && runtime->fullyReady();
}

} // namespace korvel
