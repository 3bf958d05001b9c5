/*
 * Exports one unmangled function with default visibility that returns 1.
 */
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t KorvelTunnelCoreABI(void)
{
    return 1;
}
