/*
 * Stands in for code signature checks, so that tests decide the outcome for a path. The setters
 * fill the tables; the checks look the path up in its normalised form, log the call, and answer
 * from what is set at that moment.
 */
#include "tests/testsupport/FakeCodeSignatureVerifier.h"

namespace korvel::test {

void FakeCodeSignatureVerifier::setValidity(const std::filesystem::path& path, std::int32_t status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    validity_[key(path)] = status;
}

void FakeCodeSignatureVerifier::setSignature(const std::filesystem::path& path, Signature signature)
{
    std::lock_guard<std::mutex> guard(mutex_);
    signatures_[key(path)] = std::move(signature);
}

void FakeCodeSignatureVerifier::setRequirementCompiles(bool compiles)
{
    std::lock_guard<std::mutex> guard(mutex_);
    requirementCompiles_ = compiles;
}

// A non-zero status from setValidity wins over any requirement; a stored 0 changes nothing. A
// requirement then needs a signature entry listing that exact text: with R mapped to 0, R gives 0,
// an unlisted text gives -1, and so does a path with no signature.
std::int32_t FakeCodeSignatureVerifier::checkValidity(const platform::StaticCode& code,
                                                      const std::optional<std::string>& requirement) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("validity " + key(code.path) + (requirement ? " " + *requirement : std::string()));
    if (const auto it = validity_.find(key(code.path)); it != validity_.end() && it->second != 0)
        return it->second;
    if (!requirement)
        return 0;
    const auto signature = signatures_.find(key(code.path));
    if (signature == signatures_.end())
        return -1;
    const auto it = signature->second.requirements.find(*requirement);
    return it == signature->second.requirements.end() ? -1 : it->second;
}

std::int32_t FakeCodeSignatureVerifier::copySigningInformation(const platform::StaticCode& code,
                                                               platform::SigningInformation& information) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("information " + key(code.path));
    const auto it = signatures_.find(key(code.path));
    if (it == signatures_.end()) {
        // Clears what the caller passed in, so that no details of an earlier lookup remain for an
        // unsigned path.
        information = {};
        return 0;
    }
    // The information is filled in even when the status returned with it reports a failure.
    information = it->second.information;
    return it->second.informationStatus;
}

std::int32_t FakeCodeSignatureVerifier::createRequirement(const std::string& requirement) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("requirement " + requirement);
    return requirementCompiles_ ? 0 : -2;
}

std::vector<std::string> FakeCodeSignatureVerifier::calls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

} // namespace korvel::test
