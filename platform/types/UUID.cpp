/*
 * Makes random UUIDs and converts them between 16 bytes and 36-character text. Writing places its
 * dashes by byte index and reading by text index; both describe the same 8-4-4-4-12 layout.
 */
#include "platform/types/UUID.h"

#include <sodium.h>

#include <stdexcept>

namespace korvel {

namespace {

int uuidHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const UUID& uuid, const char* digits)
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and
        // 23.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[uuid.bytes[i] >> 4];
        out += digits[uuid.bytes[i] & 0xF];
    }
    return out;
}

} // namespace

UUID UUID::random()
{
    // Runs once per process; a failure is remembered, so later calls throw as well.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
    UUID uuid;
    randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
    // Keeps the low four random bits: 0xFF becomes 0x4F here, and 0xBF in byte 8 below.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40); // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::fromString(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    // Every group has an even number of digits, so a pair never straddles a dash, the last pair is
    // read at 34 and 35, and exactly 16 bytes are filled.
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = uuidHexDigit(text[i]);
        const int lo = uuidHexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return uuid;
}

std::string UUID::uuidString() const
{
    return format(*this, "0123456789ABCDEF");
}

std::string UUID::lowercaseString() const
{
    return format(*this, "0123456789abcdef");
}

} // namespace korvel
