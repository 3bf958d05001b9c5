#pragma once

#include "platform/codesign/CodeSignatureVerifier.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::test {

// Signature checks answered from tables keyed by path; every path not in a table is valid and unsigned
// (status 0, no signing information). Records each call.
class FakeCodeSignatureVerifier : public platform::CodeSignatureVerifier {
public:
    struct Signature {
        std::int32_t informationStatus = 0;
        platform::SigningInformation information;
        // Requirement text to the validity status it gives; a requirement not listed fails with -1.
        std::map<std::string, std::int32_t> requirements;
    };

    void setValidity(const std::filesystem::path& path, std::int32_t status);
    void setSignature(const std::filesystem::path& path, Signature signature);
    void setRequirementCompiles(bool compiles);

    std::int32_t checkValidity(const platform::StaticCode& code,
                               const std::optional<std::string>& requirement = std::nullopt) const override;
    std::int32_t copySigningInformation(const platform::StaticCode& code,
                                        platform::SigningInformation& information) const override;
    std::int32_t createRequirement(const std::string& requirement) const override;

    // "validity <path>", "validity <path> <requirement>", "information <path>", "requirement <text>".
    std::vector<std::string> calls() const;

private:
    static std::string key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

    mutable std::mutex mutex_;
    std::map<std::string, std::int32_t> validity_;
    std::map<std::string, Signature> signatures_;
    bool requirementCompiles_ = true;
    mutable std::vector<std::string> calls_;
};

} // namespace korvel::test
