#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// Code on disk as the signature checks see it: a bundle directory or an executable. When the executable is
// already open, descriptor is that open file, so the check looks at the bytes that will be used.
struct StaticCode {
    std::filesystem::path path;
    int descriptor = -1;
};

struct SigningInformation {
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;
    // Subject summaries of the certificate chain, leaf first.
    std::vector<std::string> certificateSubjects;
};

// Static code signature checks. Every call answers with a status: 0 for success, anything else is a failure
// code carried into the caller's error as received.
class CodeSignatureVerifier {
public:
    virtual ~CodeSignatureVerifier() = default;

    // Whether the code is sound; with a requirement, also whether the code satisfies it.
    virtual std::int32_t checkValidity(const StaticCode& code,
                                       const std::optional<std::string>& requirement = std::nullopt) const = 0;
    // 0 with the information filled in, or a failure status.
    virtual std::int32_t copySigningInformation(const StaticCode& code, SigningInformation& information) const = 0;
    // 0 when the requirement text compiles.
    virtual std::int32_t createRequirement(const std::string& requirement) const = 0;

    // The verifier of this system (LinuxCodeSignatureVerifier unless replaced); replaceable in tests.
    static const CodeSignatureVerifier& current();
    static void setCurrent(std::shared_ptr<const CodeSignatureVerifier> verifier);
};

} // namespace korvel::platform
