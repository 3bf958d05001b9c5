#pragma once

#include "extension/core/CoreBinaryFile.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSignatureVerifier.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

// Outcome of the load gate: no usable manifest, a failure status text, or the verified executable, still
// open. The loader opens loadPath() (the open descriptor), never the location again.
class VerifiedCoreBinary {
public:
    enum class Kind { noManifest, failure, verified };

    static VerifiedCoreBinary noManifest() { return VerifiedCoreBinary(Kind::noManifest, {}, std::nullopt); }
    static VerifiedCoreBinary failure(std::string status)
    {
        return VerifiedCoreBinary(Kind::failure, std::move(status), std::nullopt);
    }
    static VerifiedCoreBinary verified(CoreBinaryFile file)
    {
        return VerifiedCoreBinary(Kind::verified, {}, std::move(file));
    }

    Kind kind() const { return kind_; }
    bool isVerified() const { return kind_ == Kind::verified; }
    // The status text of a failure; empty otherwise.
    const std::string& failureStatus() const { return status_; }
    // The verified executable's location (the candidate that passed); empty unless verified.
    std::filesystem::path url() const { return file_ ? file_->path() : std::filesystem::path(); }
    // "/proc/self/fd/N" of the verified open file; empty unless verified. Valid while this object (or the
    // file taken from it) lives.
    std::string loadPath() const { return file_ ? file_->loadPath() : std::string(); }
    // The open file itself (verified only), for a caller that keeps it beyond this object.
    std::optional<CoreBinaryFile>& file() { return file_; }

private:
    VerifiedCoreBinary(Kind kind, std::string status, std::optional<CoreBinaryFile> file)
        : kind_(kind), status_(std::move(status)), file_(std::move(file))
    {
    }

    Kind kind_;
    std::string status_;
    std::optional<CoreBinaryFile> file_;
};

// The load gate: finds the artifact's manifest in the bundle, checks it against the artifact, recomputes its
// release digest, opens the first existing candidate of the executable and checks its integrity on that open
// file. Never throws.
VerifiedCoreBinary resolveVerifiedCoreBinary(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle);
VerifiedCoreBinary resolveVerifiedCoreBinary(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle,
                                             const platform::CodeSignatureVerifier& verifier);

} // namespace korvel
