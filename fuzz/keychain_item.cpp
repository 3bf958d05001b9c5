// The file keychain's item reader: any file content gives an item or nothing, never a crash.
#include "fuzz/FuzzSupport.h"

#include "platform/keychain/FileKeychain.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)platform::FileKeychain::decodeItem(std::string(fuzz::textOf(data, size)));
    return 0;
}
