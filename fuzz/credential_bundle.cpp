// The stored credential bundle: decoding, the validity rule and the canonical re-encoding.
#include "fuzz/FuzzSupport.h"

#include "shared/credentials/PersistedCredentialBundle.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bundle = decodeCredentialBundle(fuzz::textOf(data, size));
    if (!bundle)
        return 0;
    (void)isValidCredentialBundle(*bundle);
    const auto canonical = canonicalCredentialBundleJSON(*bundle);
    if (!canonical)
        return 0;
    const auto again = decodeCredentialBundle(*canonical);
    if (!again)
        fuzz::finding("a canonical credential bundle does not decode");
    if (canonicalCredentialBundleJSON(*again) != canonical)
        fuzz::finding("canonical credential bundle is not stable");
    return 0;
}
