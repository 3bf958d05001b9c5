/*
 * Converts release information to and from JSON, compares version numbers and picks the address
 * from which an update can be fetched. Each record's decode and encode share one member table.
 * Version texts and addresses stay plain strings when a release is decoded and are parsed only
 * when a question is asked, so a malformed one shows up as false or as no address at that point.
 * The version questions first split both texts into numbers and then share a single ordering
 * function. Whether the running build is a direct download is read from its bundle, independently
 * of any release.
 */
#include "shared/models/ClientRelease.h"

#include "platform/bundle/Bundle.h"
#include "shared/models/ModelCoding.h"

#include <algorithm>

namespace korvel {

// The JSON members of ClientDirectDownloadReadiness, each named once.
constexpr auto clientDirectDownloadReadinessMembers = std::tuple{
    modelcoding::required("enabled", &ClientDirectDownloadReadiness::enabled),
    modelcoding::required("installReady", &ClientDirectDownloadReadiness::installReady),
    modelcoding::required("connectionReady", &ClientDirectDownloadReadiness::connectionReady),
};

ClientDirectDownloadReadiness ClientDirectDownloadReadiness::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ClientDirectDownloadReadiness>(json, clientDirectDownloadReadinessMembers);
}

JsonValue ClientDirectDownloadReadiness::encode() const
{
    return modelcoding::encodeRecord(*this, clientDirectDownloadReadinessMembers);
}

// The JSON members of ClientRuntimeReadiness, each named once.
constexpr auto clientRuntimeReadinessMembers = std::tuple{
    modelcoding::required("packetTunnelReady", &ClientRuntimeReadiness::packetTunnelReady),
    modelcoding::required("signedCoreReady", &ClientRuntimeReadiness::signedCoreReady),
    modelcoding::required("connectionReady", &ClientRuntimeReadiness::connectionReady),
};

ClientRuntimeReadiness ClientRuntimeReadiness::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ClientRuntimeReadiness>(json, clientRuntimeReadinessMembers);
}

JsonValue ClientRuntimeReadiness::encode() const
{
    return modelcoding::encodeRecord(*this, clientRuntimeReadinessMembers);
}

// The JSON members of ClientReleaseAvailability, each named once.
constexpr auto clientReleaseAvailabilityMembers = std::tuple{
    modelcoding::required("installReady", &ClientReleaseAvailability::installReady),
    modelcoding::required("connectionReady", &ClientReleaseAvailability::connectionReady),
    modelcoding::required("customerFacingStatus", &ClientReleaseAvailability::customerFacingStatus),
};

ClientReleaseAvailability ClientReleaseAvailability::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ClientReleaseAvailability>(json, clientReleaseAvailabilityMembers);
}

JsonValue ClientReleaseAvailability::encode() const
{
    return modelcoding::encodeRecord(*this, clientReleaseAvailabilityMembers);
}

// The JSON members of ReleaseURLs, each named once.
constexpr auto releaseURLsMembers = std::tuple{
    modelcoding::optional("appStore", &ReleaseURLs::appStore),
    modelcoding::optional("macAppStore", &ReleaseURLs::macAppStore),
    modelcoding::optional("officialDownload", &ReleaseURLs::officialDownload),
    modelcoding::optional("support", &ReleaseURLs::support),
};

ReleaseURLs ReleaseURLs::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ReleaseURLs>(json, releaseURLsMembers);
}

JsonValue ReleaseURLs::encode() const
{
    return modelcoding::encodeRecord(*this, releaseURLsMembers);
}

// The JSON members of ClientRelease, each named once.
constexpr auto clientReleaseMembers = std::tuple{
    modelcoding::required("platform", &ClientRelease::platform),
    modelcoding::required("version", &ClientRelease::version),
    modelcoding::required("updateRequired", &ClientRelease::updateRequired),
    modelcoding::required("releaseNotes", &ClientRelease::releaseNotes),
    modelcoding::optional("distribution", &ClientRelease::distribution),
    modelcoding::optional("releaseChannel", &ClientRelease::releaseChannel),
    modelcoding::optional("directDownload", &ClientRelease::directDownload),
    modelcoding::optional("runtime", &ClientRelease::runtime),
    modelcoding::optional("availability", &ClientRelease::availability),
    modelcoding::required("urls", &ClientRelease::urls),
};

// Only platform, version, updateRequired, releaseNotes and urls must be present; code that uses
// the other members has to handle their absence.
ClientRelease ClientRelease::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ClientRelease>(json, clientReleaseMembers);
}

JsonValue ClientRelease::encode() const
{
    return modelcoding::encodeRecord(*this, clientReleaseMembers);
}

// The JSON members of ClientReleaseResponse, each named once.
constexpr auto clientReleaseResponseMembers = std::tuple{
    modelcoding::optional("release", &ClientReleaseResponse::release),
};

ClientReleaseResponse ClientReleaseResponse::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ClientReleaseResponse>(json, clientReleaseResponseMembers);
}

JsonValue ClientReleaseResponse::encode() const
{
    return modelcoding::encodeRecord(*this, clientReleaseResponseMembers);
}

// Walks the text from dot to dot and gives up at the first part that breaks the grammar. "1.10.3"
// becomes 1, 10, 3, while "v1.2" fails at its first character. Leading zeros are accepted, so
// "01.2" gives the same numbers as "1.2".
std::optional<std::vector<std::int64_t>> ClientRelease::versionComponents(std::string_view version)
{
    std::vector<std::int64_t> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        // The empty part catches "", "1..2" and "1.2."; the count, tested before a part is added,
        // turns away the fifth part of "1.2.3.4.5".
        if (part.empty() || components.size() == 4)
            return std::nullopt;
        std::int64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // Builds the number digit by digit, "123" passing through 1, 12 and 123. Both steps
            // are checked, so 9223372036854775807 is still accepted and one more is refused
            // instead of wrapping round.
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
                return std::nullopt;
        }
        components.push_back(value);
        if (dot == std::string_view::npos)
            break;
        // After a trailing dot this equals the text's length, which substr permits; the next round
        // then sees an empty part and refuses the text.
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
    // The installed version goes first, as the one that must be lower. Release 1.3 is newer than
    // installed 1.2.5, but release 1.2.0 isn't newer than installed 1.2.
    return isVersion(*installed, *release);
}

// Differs from isNewer in that equal versions give true. It isn't the opposite of any comparison
// for unreadable input: an unparsable version makes both questions answer false.
bool ClientRelease::isAtLeastInstalledVersion(const std::optional<std::string>& installedVersion) const
{
    if (!installedVersion)
        return false;
    const auto release = versionComponents(version);
    const auto installed = versionComponents(*installedVersion);
    if (!release || !installed)
        return false;
    // "At least" is expressed as "not lower": release 1.2 against installed 1.2.0 passes, release
    // 1.1 doesn't.
    return !isVersion(*release, *installed);
}

namespace {

// An absent address and an empty one both end as none, so callers needn't tell them apart.
std::optional<platform::URL> parsedURL(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    return platform::URL::parse(*text);
}

} // namespace

bool isDirectDownloadBuild()
{
    return isDirectDownloadBuild(platform::Bundle::main());
}

bool isDirectDownloadBuild(const platform::Bundle& bundle)
{
    // Uses the same raw text as the distribution member in the JSON, so changing that text would
    // also change how builds are recognised.
    return bundle.stringValue("KorvelClientDistribution") == rawValue(ClientReleaseDistribution::directDownload);
}

std::optional<platform::URL> ClientRelease::appStoreUpdateURL() const
{
    // The match is exact and case-sensitive: "macOS" would take the appStore address.
    return parsedURL(platform == "macos" ? urls.macAppStore : urls.appStore);
}

std::optional<platform::URL> ClientRelease::directDownloadUpdateURL() const
{
    // An absent distribution compares unequal to directDownload, so it ends here too. Testing that
    // directDownload is present also has to come before the flags are read through it.
    if (distribution != ClientReleaseDistribution::directDownload || !directDownload)
        return std::nullopt;
    // The package's connectionReady isn't consulted, so an update can be offered while that flag
    // is false.
    if (!directDownload->enabled || !directDownload->installReady)
        return std::nullopt;
    return parsedURL(urls.officialDownload);
}

// Without runtime information the answer is false. The connectionReady flags of the package and of
// the availability record play no part.
bool ClientRelease::runtimeConnectionReady() const
{
    return runtime && runtime->fullyReady();
}

} // namespace korvel
