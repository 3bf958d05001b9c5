/*
 * Computes the SHA-256 of the code directory in the embedded signature of a Mach-O image, for one
 * named architecture. A fat file is first narrowed to the matching slice, while a thin file is
 * taken whole; the image's load commands then lead to the signature, and its index leads to the
 * directory. Ranges are absolute file offsets held as signed 64-bit values and are checked before
 * they are followed. Malformed or ambiguous input throws MachOCodeDirectoryError instead of
 * yielding a guess.
 */
#include "extension/core/MachOCodeDirectoryHash.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <limits>
#include <vector>

namespace korvel {

namespace {

// Magics are compared after a big-endian read, so the Cigam forms mark files whose fields are
// little-endian. A 64-bit arm64 image begins with the bytes CF FA ED FE, which read as
// machCigam64.
constexpr std::uint32_t fatMagic = 0xCAFEBABE;
constexpr std::uint32_t fatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t fatCigam = 0xBEBAFECA;
constexpr std::uint32_t fatCigam64 = 0xBFBAFECA;
constexpr std::uint32_t machMagic = 0xFEEDFACE;
constexpr std::uint32_t machMagic64 = 0xFEEDFACF;
constexpr std::uint32_t machCigam = 0xCEFAEDFE;
constexpr std::uint32_t machCigam64 = 0xCFFAEDFE;
constexpr std::uint32_t loadCommandCodeSignature = 29;
constexpr std::uint32_t superBlobMagic = 0xFADE0CC0;
constexpr std::uint32_t codeDirectoryMagic = 0xFADE0C02;
constexpr std::uint32_t cpuArch64 = 0x01000000;
// The top byte of a subtype carries capability flags and must not take part in matching:
// 0x80000002 masks to 2, the arm64e subtype.
constexpr std::uint32_t cpuSubtypeMask = 0x00FFFFFF;
constexpr std::uint8_t hashTypeSha256 = 2;
constexpr std::uint8_t hashSizeSha256 = 32;
constexpr std::int64_t maxLoadCommands = 16384;

using HashError = MachOCodeDirectoryError;

// Being noreturn, it lets a failed check end the function without a return statement after it.
[[noreturn]] void malformed(std::string reason)
{
    throw HashError::malformed(std::move(reason));
}

// a + b when it fits a signed 64-bit value.
bool addFits(std::int64_t a, std::int64_t b, std::int64_t& sum)
{
    return !__builtin_add_overflow(a, b, &sum);
}

// A signed size lets offsets be subtracted and compared without mixing signed and unsigned values.
std::int64_t fileSize(MachOCodeDirectoryHash::Bytes file)
{
    return static_cast<std::int64_t>(file.size());
}

bool isAlternateOrPrimarySlot(std::uint32_t slot)
{
    return slot == 0 || (slot >= 0x1000 && slot <= 0x1005);
}

} // namespace

// The payload is the architecture name or, for malformed input, the reason, giving texts such as
// "architecture-missing-arm64e".
std::string MachOCodeDirectoryError::errorDescription() const
{
    switch (case_) {
    case Case::unsupportedArchitecture:
        return "unsupported-architecture-" + payload_;
    case Case::architectureMissing:
        return "architecture-missing-" + payload_;
    case Case::architectureMismatch:
        return "architecture-mismatch-" + payload_;
    case Case::malformed:
        return "malformed-" + payload_;
    case Case::codeSignatureMissing:
        return "code-signature-missing";
    case Case::sha256CodeDirectoryMissing:
        return "sha256-code-directory-missing";
    }
    return {};
}

// Names must match exactly. An empty subtype accepts any variant, as for "arm", whereas "arm64"
// and "arm64e" share a CPU type and are told apart by subtype 0 or 2.
std::optional<MachOCodeDirectoryHash::CpuType> MachOCodeDirectoryHash::cpuType(const std::string& architecture)
{
    if (architecture == "arm64")
        return CpuType{0x0100000C, 0};
    if (architecture == "arm64e")
        return CpuType{0x0100000C, 2};
    if (architecture == "x86_64")
        return CpuType{0x01000007, 3};
    if (architecture == "x86_64h")
        return CpuType{0x01000007, 8};
    if (architecture == "arm")
        return CpuType{12, std::nullopt};
    if (architecture == "i386")
        return CpuType{7, 3};
    return std::nullopt;
}

std::uint32_t MachOCodeDirectoryHash::readUInt32(Bytes file, std::int64_t offset, bool littleEndian)
{
    std::int64_t end = 0;
    // The bound is the end of the file, not of the slice or blob being parsed, so callers must
    // check those narrower limits themselves.
    if (offset < 0 || !addFits(offset, 4, end) || end > fileSize(file))
        malformed("uint32-out-of-bounds");
    const auto* p = file.data() + offset;
    if (littleEndian)
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}

std::uint64_t MachOCodeDirectoryHash::readUInt64(Bytes file, std::int64_t offset, bool littleEndian)
{
    std::int64_t end = 0;
    if (offset < 0 || !addFits(offset, 8, end) || end > fileSize(file))
        malformed("uint64-out-of-bounds");
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) {
        // Bytes are taken from the most significant down, which for a little-endian field means
        // from index 7 to 0.
        const std::uint64_t byte = file[static_cast<std::size_t>(offset + (littleEndian ? 7 - i : i))];
        out = out << 8 | byte;
    }
    return out;
}

std::string MachOCodeDirectoryHash::sha256(Bytes file, const std::string& architecture)
{
    if (!cpuType(architecture))
        throw HashError(HashError::Case::unsupportedArchitecture, architecture);
    if (file.size() < 4)
        malformed("file-header-truncated");
    const std::uint32_t magic = readUInt32(file, 0, false);
    // A thin file skips the slice search, so a wrong architecture is reported there as a mismatch
    // rather than as missing.
    if (magic == fatMagic || magic == fatMagic64 || magic == fatCigam || magic == fatCigam64)
        return imageDigest(file, sliceRange(file, architecture), architecture);
    return imageDigest(file, Range{0, fileSize(file)}, architecture);
}

MachOCodeDirectoryHash::Range MachOCodeDirectoryHash::sliceRange(Bytes file, const std::string& architecture)
{
    const auto cpu = cpuType(architecture);
    if (!cpu)
        throw HashError(HashError::Case::unsupportedArchitecture, architecture);
    if (file.size() < 8)
        malformed("fat-header-truncated");
    const std::uint32_t magic = readUInt32(file, 0, false);
    const bool littleEndian = magic == fatCigam || magic == fatCigam64;
    const bool table64 = magic == fatMagic64 || magic == fatCigam64;
    const std::int64_t count = readUInt32(file, 4, littleEndian);
    // The limit is applied before the count is used to size and walk the table.
    if (count < 1 || count > 64)
        malformed("fat-slice-count-invalid");
    const std::int64_t entrySize = table64 ? 32 : 20;
    // Two 32-bit entries, for example, need 8 + 2 * 20 = 48 bytes.
    if (fileSize(file) < 8 + count * entrySize)
        malformed("fat-table-out-of-bounds");

    std::vector<Range> matches;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t entry = 8 + i * entrySize;
        const std::uint32_t type = readUInt32(file, entry, littleEndian);
        const std::uint32_t subtype = readUInt32(file, entry + 4, littleEndian);
        // In a 64-bit table offset and size are 8 bytes wide, which moves the size from entry + 12
        // to entry + 16.
        const std::uint64_t offset =
            table64 ? readUInt64(file, entry + 8, littleEndian) : readUInt32(file, entry + 8, littleEndian);
        const std::uint64_t size =
            table64 ? readUInt64(file, entry + 16, littleEndian) : readUInt32(file, entry + 12, littleEndian);
        constexpr auto maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        std::int64_t end = 0;
        // The unsigned values are compared with the signed maximum before the casts, since a
        // larger one would turn negative. Entries of other architectures are checked too, so one
        // bad entry rejects the file.
        if (offset > maxSigned || size > maxSigned ||
            !addFits(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size), end) || end > fileSize(file))
            malformed("fat-slice-out-of-bounds");
        if (size == 0)
            malformed("fat-slice-empty");
        if (type == cpu->type && (!cpu->subtype || (subtype & cpuSubtypeMask) == *cpu->subtype))
            matches.push_back(Range{static_cast<std::int64_t>(offset), end});
    }
    if (matches.empty())
        throw HashError(HashError::Case::architectureMissing, architecture);
    // Picking the first match would make the result depend on table order. "arm" can end here when
    // a file has two 32-bit ARM slices, because it accepts any subtype.
    if (matches.size() > 1)
        malformed("fat-architecture-ambiguous-" + architecture);
    return matches.front();
}

std::string MachOCodeDirectoryHash::imageDigest(Bytes file, Range slice, const std::string& architecture)
{
    const auto cpu = cpuType(architecture);
    if (!cpu)
        throw HashError(HashError::Case::unsupportedArchitecture, architecture);
    const std::int64_t lower = slice.lower;
    const std::int64_t upper = slice.upper;
    if (upper - lower < 4)
        malformed("mach-header-truncated");
    const std::uint32_t magic = readUInt32(file, lower, false);
    bool is64 = false;
    bool littleEndian = false;
    switch (magic) {
    case machMagic:
        break;
    case machMagic64:
        is64 = true;
        break;
    case machCigam:
        littleEndian = true;
        break;
    case machCigam64:
        is64 = true;
        littleEndian = true;
        break;
    default:
        malformed("mach-magic-invalid");
    }
    const std::int64_t headerSize = is64 ? 32 : 28;
    if (upper - lower < headerSize)
        malformed("mach-header-truncated");
    const std::uint32_t type = readUInt32(file, lower + 4, littleEndian);
    const std::uint32_t subtype = readUInt32(file, lower + 8, littleEndian);
    // Checks the image's own header, so a slice whose table entry names a different architecture
    // than its contents is refused.
    if (type != cpu->type || (cpu->subtype && (subtype & cpuSubtypeMask) != *cpu->subtype))
        throw HashError(HashError::Case::architectureMismatch, architecture);
    // The header form must agree with the 64-bit flag in the CPU type: 0x0100000C has it and needs
    // the 32-byte header, while 12 does not.
    if (is64 != ((type & cpuArch64) != 0))
        malformed("mach-cpu-abi-header-mismatch");
    const std::int64_t count = readUInt32(file, lower + 16, littleEndian);
    const std::int64_t totalSize = readUInt32(file, lower + 20, littleEndian);
    if (count > maxLoadCommands)
        malformed("load-command-count-invalid");
    // The commands must end inside the slice, not merely inside the file, or a neighbouring slice
    // could be read as part of this one.
    const std::int64_t commandsEnd = lower + headerSize + totalSize;
    if (commandsEnd > upper)
        malformed("load-commands-out-of-bounds");

    std::vector<Range> signatures;
    std::int64_t cursor = lower + headerSize;
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t headerEnd = 0;
        if (!addFits(cursor, 8, headerEnd))
            malformed("load-command-header-overflow");
        if (headerEnd > commandsEnd)
            malformed("load-command-header-truncated");
        const std::uint32_t command = readUInt32(file, cursor, littleEndian);
        const std::uint32_t size = readUInt32(file, cursor + 4, littleEndian);
        std::int64_t next = 0;
        if (!addFits(cursor, size, next))
            malformed("load-command-size-overflow");
        // The minimum of 8 covers the command's own header and guarantees that the cursor
        // advances.
        if (size < 8 || next > commandsEnd)
            malformed("load-command-size-invalid");
        if (command == loadCommandCodeSignature) {
            if (size < 16)
                malformed("code-signature-command-truncated");
            const std::int64_t dataOffset = readUInt32(file, cursor + 8, littleEndian);
            const std::int64_t dataSize = readUInt32(file, cursor + 12, littleEndian);
            std::int64_t start = 0;
            std::int64_t end = 0;
            // The data offset counts from the start of the image, not of the file: in a slice at
            // 16384, an offset of 1000 means 17384.
            if (!addFits(lower, dataOffset, start) || start < 0 || !addFits(start, dataSize, end) || end > upper)
                malformed("code-signature-out-of-bounds");
            if (dataSize == 0)
                malformed("code-signature-empty");
            signatures.push_back(Range{start, end});
        }
        cursor = next;
    }
    // The declared number of commands must fill the declared size exactly, with no bytes left
    // over.
    if (cursor != commandsEnd)
        malformed("load-command-size-total-mismatch");
    if (signatures.empty())
        throw HashError(HashError::Case::codeSignatureMissing);
    if (signatures.size() > 1)
        malformed("code-signature-command-ambiguous");
    return codeDirectoryDigest(file, signatures.front());
}

// Signature blobs are big-endian whatever the byte order of the image, hence the fixed false in
// the reads below.
std::string MachOCodeDirectoryHash::codeDirectoryDigest(Bytes file, Range signature)
{
    const std::int64_t s = signature.lower;
    const std::int64_t e = signature.upper;
    if (e - s < 12)
        malformed("superblob-header-truncated");
    if (readUInt32(file, s, false) != superBlobMagic)
        malformed("superblob-magic-invalid");
    const std::int64_t length = readUInt32(file, s + 4, false);
    const std::int64_t count = readUInt32(file, s + 8, false);
    if (count < 1 || count > 256)
        malformed("superblob-count-invalid");
    // The length may be smaller than the signature's range, as with trailing padding. Entries are
    // then bounded by this length, not by the range.
    if (length < 12 || length > e - s)
        malformed("superblob-length-out-of-bounds");
    // The index has 8 bytes per entry after a 12-byte header, so three entries need a length of at
    // least 36.
    if (12 + 8 * count > length)
        malformed("superblob-index-out-of-bounds");
    const std::int64_t superEnd = s + length;

    std::vector<Candidate> candidates;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t type = readUInt32(file, s + 12 + 8 * i, false);
        const std::int64_t start = s + readUInt32(file, s + 16 + 8 * i, false);
        // Entry offsets count from the start of the superblob. One beyond its end makes the
        // difference negative and fails this test too.
        if (start < 0 || superEnd - start < 8)
            malformed("superblob-entry-header-out-of-bounds");
        const std::uint32_t magic = readUInt32(file, start, false);
        const std::int64_t blobLength = readUInt32(file, start + 4, false);
        if (blobLength > superEnd - start)
            malformed("superblob-entry-out-of-bounds");
        if (blobLength < 8)
            malformed("superblob-entry-empty");
        // Other blobs, such as entitlements, are skipped only after their bounds were checked, so
        // a broken one still rejects the signature.
        if (magic != codeDirectoryMagic)
            continue;
        // This minimum also covers the hash size and type bytes read at offsets 36 and 37.
        if (blobLength < 44)
            malformed("code-directory-header-truncated");
        if (!isAlternateOrPrimarySlot(type))
            continue;
        const std::uint8_t hashSize = file[static_cast<std::size_t>(start + 36)];
        const std::uint8_t hashType = file[static_cast<std::size_t>(start + 37)];
        // Directories with another hash type are passed over, which lets a signature carry a SHA-1
        // directory beside the SHA-256 one.
        if (hashType != hashTypeSha256)
            continue;
        if (hashSize != hashSizeSha256)
            malformed("sha256-code-directory-hash-size-invalid");
        candidates.push_back(Candidate{type, Range{start, start + blobLength}});
    }

    const Candidate* chosen = nullptr;
    std::size_t primaries = 0;
    for (const auto& c : candidates) {
        if (c.slot == 0) {
            ++primaries;
            // The pointer stays valid because the vector no longer grows.
            chosen = &c;
        }
    }
    // A single SHA-256 directory in slot 0 wins over any alternates. If slot 0 holds SHA-1 and
    // slot 0x1000 SHA-256, the lone alternate is used; two alternates without such a primary, or
    // two primaries, are ambiguous.
    if (primaries != 1) {
        chosen = nullptr;
        if (primaries == 0 && candidates.size() == 1)
            chosen = &candidates.front();
        else if (candidates.empty())
            throw HashError(HashError::Case::sha256CodeDirectoryMissing);
        else
            malformed("sha256-code-directory-ambiguous");
    }
    crypto::Sha256 hash;
    // The hash covers the whole blob, header included, for exactly the length the blob declares.
    hash.update(file.data() + chosen->range.lower, static_cast<std::size_t>(chosen->range.upper - chosen->range.lower));
    const auto digest = hash.finalize();
    // The full 32-byte digest becomes 64 lowercase hex digits, so a value compared with it must be
    // neither shortened nor in upper case.
    return text::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace korvel
