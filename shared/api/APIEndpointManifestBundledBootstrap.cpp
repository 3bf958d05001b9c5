#include "shared/api/APIEndpointManifestBundledBootstrap.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <fstream>
#include <iterator>

namespace korvel {

using BootstrapCase = APIEndpointManifestBundledBootstrapError::Case;

std::string APIEndpointManifestBundledBootstrapError::errorDescription() const
{
    switch (case_) {
    case Case::bindingUnavailable:
        return "The endpoint manifest seed has no release binding.";
    case Case::resourceUnavailable:
        return "The endpoint manifest seed is missing from the bundle.";
    case Case::invalidResource:
        return "The endpoint manifest seed is not a valid document.";
    case Case::digestMismatch:
        return "The endpoint manifest seed does not match its digest.";
    case Case::versionMismatch:
        return "The endpoint manifest seed has an unexpected version.";
    case Case::releaseMismatch:
        return "The endpoint manifest seed belongs to another release.";
    }
    return {};
}

SignedAPIEndpointManifest APIEndpointManifestBundledBootstrap::load(
    const platform::Bundle& bundle, const std::optional<std::string>& expectedSHA256,
    std::optional<std::uint64_t> expectedVersion, const std::optional<std::string>& expectedMarketingVersion,
    const std::optional<std::string>& expectedBuildNumber)
{
    bool bound = expectedSHA256 && text::isLowerHex(*expectedSHA256, 64) && expectedVersion && *expectedVersion != 0 &&
                 expectedMarketingVersion &&
                 text::matchesWholeRegex(*expectedMarketingVersion, "^[0-9]+(?:\\.[0-9]+){1,2}$") &&
                 expectedBuildNumber && text::matchesWholeRegex(*expectedBuildNumber, "^[1-9][0-9]*$");
    if (!bound)
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::bindingUnavailable);

    if (bundle.stringValue("CFBundleShortVersionString") != expectedMarketingVersion ||
        bundle.stringValue("CFBundleVersion") != expectedBuildNumber) {
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::releaseMismatch);
    }

    auto path = bundle.resourcePath(resourceName, resourceExtension);
    if (!path)
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::resourceUnavailable);
    std::ifstream file(*path, std::ios::binary);
    if (!file)
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::resourceUnavailable);
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::resourceUnavailable);

    return decode(data, *expectedSHA256, *expectedVersion);
}

SignedAPIEndpointManifest APIEndpointManifestBundledBootstrap::decode(const Bytes& data,
                                                                      const std::string& expectedSHA256,
                                                                      std::uint64_t expectedVersion)
{
    if (data.empty() || data.size() > maximumResourceBytes) {
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::invalidResource);
    }
    if (crypto::sha256Hex(data) != expectedSHA256) {
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::digestMismatch);
    }
    SignedAPIEndpointManifest envelope;
    try {
        envelope = SignedAPIEndpointManifest::decode(parseJson(data), JsonDateStrategy::millisecondsSince1970);
    } catch (const DecodingError&) {
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::invalidResource);
    }
    if (envelope.manifest.version != expectedVersion) {
        throw APIEndpointManifestBundledBootstrapError(BootstrapCase::versionMismatch);
    }
    return envelope;
}

} // namespace korvel
