/*
 * Computes a whole SHA-256 digest with the x86 SHA instructions, or returns false without writing
 * the digest. The entry point checks the processor, compresses the full 64-byte blocks straight
 * from the input, then pads what is left in a local buffer and compresses that too. The eight
 * state words carry the result from the first pass to the second, so the order of the two is
 * fixed. Builds for another processor or compiler get a stub that returns false.
 */
#include "platform/crypto/Sha256Hardware.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVEL_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace korvel::crypto::detail {

#if defined(KORVEL_SHA256_X86)

namespace {

alignas(16) constexpr std::uint32_t sha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

bool hasShaInstructions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // SSSE3 covers the byte shuffle and alignr, SSE4.1 the blend; the SHA flag itself is in leaf
    // 7, which older processors lack.
    const bool ssse3 = (c & (1U << 9)) != 0;
    const bool sse41 = (c & (1U << 19)) != 0;
    if (!ssse3 || !sse41 || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & (1U << 29)) != 0;
}

// Compresses whole 64-byte blocks into the state (a..h, host order).
__attribute__((target("sha,ssse3,sse4.1"))) void compressBlocks(std::uint32_t state[8], const std::uint8_t* data,
                                                                std::size_t blocks)
{
    // Reverses the bytes inside each 32-bit lane, since message words are big-endian: 61 62 63 80
    // in memory becomes 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    // Names list lanes from high to low. Shifting cdab:efgh right by 8 bytes leaves ab above ef;
    // the blend below puts cd above gh.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks != 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i w[4];
        for (int group = 0; group < 16; ++group) {
            // Four vectors serve as a ring, and this slot still holds w[g-4] until it is
            // overwritten. For group 5 it is w[1], with groups 4, 3 and 2 in w[0], w[3] and w[2].
            __m128i& words = w[group % 4];
            if (group < 4) {
                words =
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + group * 16)), byteSwap);
            } else {
                // w[g] = msg2(msg1(w[g-4], w[g-3]) + (w[g-1]:w[g-2] >> 4 bytes), w[g-1])
                const __m128i previous = w[(group + 3) % 4];
                const __m128i twoBack = w[(group + 2) % 4];
                const __m128i threeBack = w[(group + 1) % 4];
                __m128i next = _mm_sha256msg1_epu32(words, threeBack);
                next = _mm_add_epi32(next, _mm_alignr_epi8(previous, twoBack, 4));
                words = _mm_sha256msg2_epu32(next, previous);
            }
            __m128i k = _mm_add_epi32(
                words, _mm_load_si128(reinterpret_cast<const __m128i*>(&sha256RoundConstants[group * 4])));
            // Each instruction does two rounds with the low two lanes of k and returns the new
            // ABEF, while the old ABEF becomes CDGH. The variables therefore swap roles twice per
            // group, and the shuffle between brings down the upper two lanes.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the lane order used above, so that state again reads a to h in memory.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace

bool sha256WithHardware(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 32>& digest)
{
    static const bool available = hasShaInstructions();
    if (!available)
        return false;
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const std::size_t whole = size / 64;
    if (whole != 0)
        compressBlocks(state, data, whole);
    // The rest, the 0x80 marker, zeros and the length in bits (big-endian) fill one or two more blocks.
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - whole * 64;
    if (rest != 0)
        std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    // The marker and the 8 length bytes need 9 bytes: a rest of 55 just fills one block, while 56
    // needs a second.
    const std::size_t tailBlocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailBlocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compressBlocks(state, tail, tailBlocks);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return true;
}

#else

bool sha256WithHardware(const std::uint8_t*, std::size_t, std::array<std::uint8_t, 32>&)
{
    return false;
}

#endif

} // namespace korvel::crypto::detail
