/*
 * Decides whether an open core executable matches its manifest platform entry.
 * verifyCoreBinaryIntegrity() first checks the entry's team identifier, then the signatures of the
 * bundle and the executable, and last the contents, by whole-file digest or by code directory hash
 * depending on which members the entry has. The first check that fails ends the walk with an
 * exception; a CoreBinaryIntegrityError says why in its case and its text or status.
 * isAppleDistributionSigned() instead answers false when one of its conditions is not met.
 */
#include "extension/core/CoreBinaryIntegrity.h"

#include "extension/core/MachOCodeDirectoryHash.h"
#include "platform/text/Text.h"

#include <array>

namespace korvel {

namespace {

using Error = CoreBinaryIntegrityError;

constexpr std::array<std::string_view, 3> distributionLeafSubjects = {
    "TestFlight Beta Distribution", "Apple Mac OS Application Signing", "Apple iPhone OS Application Signing"};

// Ten characters from A to Z and 0 to 9: "AB12CD34EF" passes, "ab12cd34ef" and a nine-character
// text do not.
bool isTeamIdentifier(const std::string& text)
{
    if (text.size() != 10)
        return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Hexadecimal digests may be written in either case, so "AB" equals "ab". Only ASCII letters are
// folded, independent of the locale.
bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string CoreBinaryIntegrityError::errorDescription() const
{
    switch (case_) {
    case Case::binaryDigestMismatch:
        return "binary-sha256-mismatch-" + text_;
    case Case::bundleCodeSignatureInvalid:
        return "containing-bundle-code-signature-invalid-" + std::to_string(status_);
    case Case::codeDirectoryArchitectureMissing:
        return "code-directory-architecture-missing-" + text_;
    case Case::codeDirectoryMismatch:
        return "code-directory-sha256-mismatch-" + text_;
    case Case::codeSignatureInvalid:
        return "code-signature-invalid-" + std::to_string(status_);
    case Case::teamIdentifierUnavailable:
        return "code-signature-team-identifier-unavailable-" + std::to_string(status_);
    case Case::codeDirectoryDigestMalformed:
        return "code-directory-sha256-malformed";
    case Case::teamIdentifierMissing:
        return "code-signature-team-identifier-missing";
    case Case::teamIdentifierMalformed:
        return "code-signature-team-identifier-malformed";
    case Case::teamIdentifierMismatch:
        return "code-signature-team-identifier-mismatch";
    }
    // Reached only for a value without a branch above; a new case needs its own, or its
    // description is empty.
    return {};
}

bool isSHA256Hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

void verifyTeamIdentifier(const platform::StaticCode& code, const std::optional<std::string>& expected,
                          const platform::CodeSignatureVerifier& verifier)
{
    // An entry without a team identifier sets no requirement, so the signature's team is not read.
    if (!expected)
        return;
    platform::SigningInformation information;
    const std::int32_t status = verifier.copySigningInformation(code, information);
    if (status != 0)
        throw Error(Error::Case::teamIdentifierUnavailable, status);
    // Status 0 marks signing information that was read but names no team; a non-zero status is the
    // failed query above.
    if (!information.teamIdentifier)
        throw Error(Error::Case::teamIdentifierUnavailable, std::int32_t(0));
    if (*information.teamIdentifier != *expected)
        throw Error(Error::Case::teamIdentifierMismatch);
}

void verifyContainingBundleSignature(const platform::Bundle& bundle, const std::optional<std::string>& teamIdentifier,
                                     const platform::CodeSignatureVerifier& verifier)
{
    const platform::StaticCode code{bundle.bundleURL()};
    const std::int32_t status = verifier.checkValidity(code);
    if (status != 0)
        throw Error(Error::Case::bundleCodeSignatureInvalid, status);
    verifyTeamIdentifier(code, teamIdentifier, verifier);
}

bool verifyCoreBinarySignature(const CoreBinaryFile& binary, const std::optional<std::string>& teamIdentifier,
                               const platform::CodeSignatureVerifier& verifier)
{
    // The descriptor goes along with the path, so the verifier is given the file that is already
    // open.
    const platform::StaticCode code{binary.path(), binary.descriptor()};
    const std::int32_t status = verifier.checkValidity(code);
    if (status != 0)
        throw Error(Error::Case::codeSignatureInvalid, status);
    verifyTeamIdentifier(code, teamIdentifier, verifier);
    return isAppleDistributionSigned(code, verifier);
}

bool isAppleDistributionSigned(const platform::StaticCode& code, const platform::CodeSignatureVerifier& verifier)
{
    platform::SigningInformation information;
    if (verifier.copySigningInformation(code, information) != 0)
        return false;
    // The executable's own directory is read as a bundle: for Core.framework/Core that is
    // Core.framework, whose identifier must equal the signing identifier.
    const auto bundleIdentifier = platform::Bundle(code.path.parent_path()).bundleIdentifier();
    if (!information.signingIdentifier || !bundleIdentifier || *information.signingIdentifier != *bundleIdentifier)
        return false;
    if (information.certificateSubjects.empty())
        return false;
    const std::string& leaf = information.certificateSubjects.front();
    bool known = false;
    for (const auto subject : distributionLeafSubjects)
        known = known || leaf == subject;
    if (!known)
        return false;
    // Only a name from the fixed list gets this far, so leaf can be put between the quotes without
    // escaping.
    const std::string requirement = "anchor apple generic and certificate leaf[subject.CN] = \"" + leaf + "\"";
    if (verifier.createRequirement(requirement) != 0)
        return false;
    return verifier.checkValidity(code, requirement) == 0;
}

void verifyCoreBinaryIntegrity(const CoreBinaryFile& binary, const CoreManifestPlatform& platform,
                               const platform::Bundle& bundle, const platform::CodeSignatureVerifier& verifier)
{
    // Either member selects this mode, even an empty architecture map, which then fails below for
    // want of an arm64 entry.
    const bool codeDirectoryMode =
        platform.codeDirectorySha256ByArchitecture.has_value() || platform.distributionCodeDirectorySha256.has_value();
    const auto& team = platform.distributionTeamIdentifier;
    if (codeDirectoryMode && !team)
        throw Error(Error::Case::teamIdentifierMissing);
    if (team && !isTeamIdentifier(*team))
        throw Error(Error::Case::teamIdentifierMalformed);

    verifyContainingBundleSignature(bundle, team, verifier);
    const bool distributionSigned = verifyCoreBinarySignature(binary, team, verifier);

    if (!codeDirectoryMode) {
        const std::string computed = binary.sha256Hex();
        // distributionSha256 takes precedence over sha256 when both are present. The error carries
        // the computed digest, which CoreArtifactInspection::run() logs and reports.
        if (!equalIgnoringCase(computed, platform.distributionSha256.value_or(platform.sha256)))
            throw Error(Error::Case::binaryDigestMismatch, computed);
        return;
    }
    const auto expected = platform.expectedCodeDirectorySHA256("arm64");
    if (!expected)
        throw Error(Error::Case::codeDirectoryArchitectureMissing, std::string("arm64"));
    if (!isSHA256Hex(*expected))
        throw Error(Error::Case::codeDirectoryDigestMalformed);
    const std::string computed = MachOCodeDirectoryHash::sha256(binary.bytes(), "arm64");
    if (equalIgnoringCase(*expected, computed))
        return;
    // Signing the executable again changes its code directory, so in app-store mode a differing
    // hash is accepted when the distribution signature check above returned true. Other modes have
    // no such exception.
    if (platform.distributionSigningMode == "app-store" && distributionSigned)
        return;
    throw Error(Error::Case::codeDirectoryMismatch, computed);
}

} // namespace korvel
