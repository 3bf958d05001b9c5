#pragma once

#include "extension/core/CoreBinaryFile.h"
#include "extension/core/CoreManifest.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSignatureVerifier.h"
#include "platform/errors/KorvelError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class CoreBinaryIntegrityError : public KorvelError {
public:
    enum class Case {
        binaryDigestMismatch,
        bundleCodeSignatureInvalid,
        codeDirectoryArchitectureMissing,
        codeDirectoryMismatch,
        codeSignatureInvalid,
        teamIdentifierUnavailable,
        codeDirectoryDigestMalformed,
        teamIdentifierMissing,
        teamIdentifierMalformed,
        teamIdentifierMismatch,
    };

    explicit CoreBinaryIntegrityError(Case c) : case_(c) {}
    CoreBinaryIntegrityError(Case c, std::string text) : case_(c), text_(std::move(text)) {}
    CoreBinaryIntegrityError(Case c, std::int32_t status) : case_(c), status_(status) {}

    Case kind() const { return case_; }
    // The digest or architecture of the cases that carry one.
    const std::string& text() const { return text_; }
    // The status of the signature cases.
    std::int32_t status() const { return status_; }
    std::string errorDescription() const override;

private:
    Case case_;
    std::string text_;
    std::int32_t status_ = 0;
};

// Whether the open executable is the one the platform entry describes, and whether it and the bundle that
// runs the check pass the code signature checks. Throws CoreBinaryIntegrityError, MachOCodeDirectoryError or
// std::system_error (read failure).
void verifyCoreBinaryIntegrity(const CoreBinaryFile& binary, const CoreManifestPlatform& platform,
                               const platform::Bundle& bundle, const platform::CodeSignatureVerifier& verifier);

void verifyContainingBundleSignature(const platform::Bundle& bundle, const std::optional<std::string>& teamIdentifier,
                                     const platform::CodeSignatureVerifier& verifier);
// Returns whether the executable is signed for distribution through the application store.
bool verifyCoreBinarySignature(const CoreBinaryFile& binary, const std::optional<std::string>& teamIdentifier,
                               const platform::CodeSignatureVerifier& verifier);
void verifyTeamIdentifier(const platform::StaticCode& code, const std::optional<std::string>& expected,
                          const platform::CodeSignatureVerifier& verifier);
bool isAppleDistributionSigned(const platform::StaticCode& code, const platform::CodeSignatureVerifier& verifier);
bool isSHA256Hex(std::string_view text);

} // namespace korvel
