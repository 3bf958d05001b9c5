/*
 * Checks one core release step by step and stops at the first failure, so a finding implies that
 * the steps before it passed. The manifest is found, read and compared with the artifact, then its
 * release digest is recomputed, and only after that is its platform entry used to locate, open and
 * verify the executable. Exceptions caught on the way are kept in the result beside the finding,
 * and describeCoreError() turns one into report text.
 */
#include "extension/core/CoreArtifactInspection.h"

#include "extension/core/CoreBinaryIntegrity.h"
#include "extension/core/CoreManifest.h"
#include "platform/errors/KorvelError.h"
#include "platform/log/Logger.h"

#include <system_error>

namespace korvel {

namespace {

using Finding = CoreArtifactInspection::Finding;

// Members are compared in a fixed order and the manifest's value is reported, so when both version
// and license differ only the version is named.
std::optional<std::string> firstIdentityDifference(const CoreManifest& m, const TunnelCoreArtifact& a)
{
    if (m.id != a.id)
        return "manifest id " + m.id;
    if (m.version != a.version)
        return "manifest version " + m.version;
    if (m.license != a.license)
        return "manifest license " + m.license;
    if (m.source != a.source)
        return "manifest source " + m.source;
    if (m.sha256 != a.sha256)
        return "manifest sha256 " + m.sha256;
    return std::nullopt;
}

const platform::Logger& coreLog()
{
    static const platform::Logger log("com.korvel.vpn.tunnel", "core");
    return log;
}

// The digest the executable has, when that is why its integrity check failed.
std::optional<std::string> binaryDigestFound(const std::exception_ptr& error)
{
    // The pointer must not be null. Any other error yields nullopt, which run() reports as
    // integrityFailed.
    try {
        std::rethrow_exception(error);
    } catch (const CoreBinaryIntegrityError& e) {
        if (e.kind() == CoreBinaryIntegrityError::Case::binaryDigestMismatch)
            return e.text();
    } catch (...) {
    }
    return std::nullopt;
}

bool candidateExists(const std::filesystem::path& path)
{
    // The error_code overload does not throw, so a location that cannot be examined counts as
    // absent and the search goes on.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

} // namespace

std::string describeCoreError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelError& e) {
        return e.errorDescription();
    } catch (const std::system_error& e) {
        // system_error derives from std::exception, so its handler has to come first. The code's
        // message leaves out the what() prefix, such as "cannot open" and the path.
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown-error";
    }
}

CoreArtifactInspection CoreArtifactInspection::run(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle,
                                                   const platform::CodeSignatureVerifier& verifier)
{
    CoreArtifactInspection out;
    // Drops the open executable, so a result other than verified holds no binary. out is moved
    // from here, so run() must return at once.
    const auto fail = [&out](Finding found, std::string why = {}) -> CoreArtifactInspection {
        out.finding = found;
        out.detail = std::move(why);
        out.binary.reset();
        return std::move(out);
    };

    const auto manifestURL = coreManifestURL(artifact, bundle);
    if (!manifestURL)
        return fail(Finding::noManifest);
    CoreManifest manifest;
    try {
        manifest = CoreManifest::read(*manifestURL);
    } catch (...) {
        out.error = std::current_exception();
        return fail(Finding::manifestUnreadable);
    }
    if (auto difference = firstIdentityDifference(manifest, artifact))
        return fail(Finding::identityMismatch, std::move(*difference));

    // A manifest that covers its executable directly opens it here, and that open file is the one checked.
    std::optional<CoreBinaryFile> legacyBinary;
    CoreManifestReleaseDigest digest;
    try {
        digest = manifest.releaseDigest(*manifestURL, bundle, &legacyBinary);
    } catch (...) {
        out.error = std::current_exception();
        return fail(Finding::digestUnavailable);
    }
    if (digest.digest != manifest.sha256)
        return fail(Finding::digestMismatch, digest.digest);

    // When the release digest covered the executable directly, the executable's digest was an
    // input to the value just compared, and the entry built here carries that same digest.
    const auto platform = manifest.currentPlatform(digest.legacyBinarySha256);
    if (!platform)
        return fail(Finding::noCurrentPlatform);
    std::optional<std::filesystem::path> location;
    for (const auto& candidate : coreBinaryCandidates(platform->binaryName, *manifestURL, bundle)) {
        if (candidateExists(candidate)) {
            location = candidate;
            break;
        }
    }
    if (!location)
        return fail(Finding::binaryMissing);

    try {
        // releaseDigest() picks the first existing candidate too, so the paths normally agree and
        // the descriptor already hashed is reused; otherwise the file found now is opened.
        if (legacyBinary && legacyBinary->path() == *location)
            out.binary = std::move(legacyBinary);
        else
            out.binary = CoreBinaryFile::open(*location);
        verifyCoreBinaryIntegrity(*out.binary, *platform, bundle, verifier);
    } catch (...) {
        out.error = std::current_exception();
        if (const auto found = binaryDigestFound(out.error)) {
            out.binaryLocation = *location;
            // Must choose the digest by the same rule as verifyCoreBinaryIntegrity(), or the log
            // would name a value that was not compared.
            out.expectedBinarySha256 = platform->distributionSha256.value_or(platform->sha256);
            coreLog().error("The tunnel core " + location->string() + " is not the file its manifest " +
                            manifestURL->string() + " pins: expected sha256 " + out.expectedBinarySha256 + ", found " +
                            *found + "; it was changed after the build and is not loaded.");
            return fail(Finding::binaryChanged, *found);
        }
        return fail(Finding::integrityFailed, describeCoreError(out.error));
    }
    out.finding = Finding::verified;
    out.manifestVersion = manifest.version;
    return out;
}

} // namespace korvel
