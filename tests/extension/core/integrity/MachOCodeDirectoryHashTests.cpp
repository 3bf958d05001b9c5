/*
 * Builds small Mach-O files in memory, many of them broken on purpose, and checks what
 * MachOCodeDirectoryHash reports for each. The builders nest: codeDirectory makes a blob,
 * superBlob packs blobs into a signature, Image wraps the signature in a thin file, and universal
 * packs finished images into slices. outcome turns either the digest or the error into a string,
 * so sound and broken files are compared in the same way. Many failure rows patch a sound file at
 * offsets that follow from the builders' layout, so a layout change must be carried into those
 * rows. The last test calls the integer readers directly.
 */
#include "extension/core/MachOCodeDirectoryHash.h"
#include "platform/crypto/Crypto.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes in place, or grows the buffer with zeros when the field reaches past its
// end. The builders rely on the growth to append fields, and the failure rows rely on the
// overwrite to patch finished files. For v = 0x01020304 the bytes are 04 03 02 01 when little,
// else 01 02 03 04.
void put32(Bytes& b, std::size_t at, std::uint32_t v, bool little)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (little ? 8 * i : 8 * (3 - i)));
}

// Same growth and byte order rules as put32, over eight bytes; used for the offsets and sizes of
// 64-bit universal tables.
void put64(Bytes& b, std::size_t at, std::uint64_t v, bool little)
{
    if (b.size() < at + 8)
        b.resize(at + 8);
    for (int i = 0; i < 8; ++i)
        b[at + i] = std::uint8_t(v >> (little ? 8 * i : 8 * (7 - i)));
}

// A CodeDirectory blob: big-endian magic and length, hash size at byte 36, hash type at byte 37.
Bytes codeDirectory(std::uint8_t hashType = 2, std::uint8_t hashSize = 32, std::uint32_t length = 64,
                    std::uint8_t fill = 0x5a)
{
    // The fill makes blobs distinguishable: two directories that differ only in fill have
    // different digests, which shows which one was hashed.
    Bytes b(length, fill);
    put32(b, 0, 0xFADE0C02, false);
    put32(b, 4, length, false);
    // Guards the two direct index writes, which unlike put32 do not grow the buffer. Lengths such
    // as 40 and 43 still get both bytes, so those rows test a short header with valid hash fields.
    if (length > 37) {
        b[36] = hashSize;
        b[37] = hashType;
    }
    return b;
}

// One signature entry: the slot goes into the index as given, so a test can use duplicate or
// unknown slots.
struct Blob {
    std::uint32_t slot;
    Bytes bytes;
};

// Embedded-signature superblob: header, index, then the blobs in order.
Bytes superBlob(const std::vector<Blob>& blobs)
{
    Bytes b;
    put32(b, 0, 0xFADE0CC0, false);
    put32(b, 8, std::uint32_t(blobs.size()), false);
    // The first blob starts right after the 12-byte header and the 8-byte index entries. With one
    // blob that is 12 + 8 = 20, with three it is 36.
    std::size_t offset = 12 + 8 * blobs.size();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        put32(b, 12 + 8 * i, blobs[i].slot, false);
        put32(b, 16 + 8 * i, std::uint32_t(offset), false);
        offset += blobs[i].bytes.size();
    }
    // Appending works because the index writes above have already grown the buffer to exactly the
    // first blob's offset.
    for (const auto& blob : blobs)
        b.insert(b.end(), blob.bytes.begin(), blob.bytes.end());
    // The total length is written last, once the blobs are in. One 64-byte directory gives 20 + 64
    // = 84.
    put32(b, 4, std::uint32_t(b.size()), false);
    return b;
}

// A thin Mach-O image: header, optional extra load commands, LC_CODE_SIGNATURE commands pointing at the
// signature, then the signature. Fields are patched afterwards to break it.
struct Image {
    bool is64 = true;
    bool little = true;
    std::uint32_t cpuType = 0x0100000C;
    std::uint32_t cpuSubtype = 0;
    // Placed ahead of the signature commands, so a malformed one is reached before the valid
    // signature command.
    std::vector<Bytes> extraCommands;
    // With 0 the signature bytes are still appended but no command refers to them; with 2 both
    // commands point at the same bytes.
    int signatureCommands = 1;
    Bytes signature = superBlob({{0, codeDirectory()}});

    // The 64-bit header has one more 4-byte field at its end than the 32-bit one, so the load
    // commands start at 32 or 28.
    std::size_t headerSize() const { return is64 ? 32 : 28; }
    std::size_t firstCommand() const { return headerSize(); }
    // File offset of a signature command, counted past the header, the extra commands and the
    // 16-byte signature commands before it. It must match the order in which build() writes them.
    std::size_t signatureCommandAt(int index) const
    {
        std::size_t at = headerSize();
        for (const auto& c : extraCommands)
            at += c.size();
        return at + 16 * std::size_t(index);
    }
    // The index one past the last signature command gives the end of the command area, where the
    // signature starts. For the default image that is 32 + 16 = 48.
    std::size_t signatureOffset() const { return signatureCommandAt(signatureCommands); }

    Bytes build() const
    {
        Bytes b;
        put32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE, false);
        if (little)
            put32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE, true);
        put32(b, 4, cpuType, little);
        put32(b, 8, cpuSubtype, little);
        put32(b, 12, 6, little);
        std::size_t commandBytes = 16 * std::size_t(signatureCommands);
        for (const auto& c : extraCommands)
            commandBytes += c.size();
        // Count and byte total cover the extra commands as well as the signature commands, so an
        // unpatched image agrees with itself.
        put32(b, 16, std::uint32_t(extraCommands.size() + signatureCommands), little);
        put32(b, 20, std::uint32_t(commandBytes), little);
        put32(b, 24, 0, little);
        // The fields written so far end at byte 28. This adds the four zero bytes that complete a
        // 64-bit header and changes nothing for a 32-bit one.
        b.resize(headerSize());
        for (const auto& c : extraCommands)
            b.insert(b.end(), c.begin(), c.end());
        for (int i = 0; i < signatureCommands; ++i) {
            // Taken before the writes, because each put32 below grows the buffer and moves its
            // end.
            const std::size_t at = b.size();
            put32(b, at, 29, little);
            put32(b, at + 4, 16, little);
            put32(b, at + 8, std::uint32_t(signatureOffset()), little);
            put32(b, at + 12, std::uint32_t(signature.size()), little);
        }
        b.insert(b.end(), signature.begin(), signature.end());
        return b;
    }
};

// A zeroed load command whose size field holds exactly what the caller asked for, even when that
// is too small.
Bytes command(std::uint32_t cmd, std::uint32_t size, bool little = true)
{
    // Keeps room for the two header words when the declared size is below 8: command(0x19, 4)
    // occupies 8 bytes but claims 4.
    Bytes b(std::max<std::uint32_t>(size, 8), 0);
    put32(b, 0, cmd, little);
    put32(b, 4, size, little);
    return b;
}

struct Slice {
    std::uint32_t cpuType;
    std::uint32_t cpuSubtype;
    Bytes image;
};

// A universal file with a 32- or 64-bit table in either byte order; slices aligned to 16 bytes.
Bytes universal(const std::vector<Slice>& slices, bool table64 = false, bool little = false)
{
    // The byte order given here applies to the table alone; the slices keep the order they were
    // built with.
    Bytes b;
    const std::uint32_t magic = table64 ? 0xCAFEBABF : 0xCAFEBABE;
    put32(b, 0, magic, little);
    put32(b, 4, std::uint32_t(slices.size()), little);
    const std::size_t entry = table64 ? 32 : 20;
    std::size_t offset = 8 + entry * slices.size();
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Rounds up to the next multiple of 16. With one slice, a 32-bit table ends at 28 and the
        // slice starts at 32; a 64-bit table ends at 40 and the slice starts at 48.
        offset = (offset + 15) / 16 * 16;
        const std::size_t at = 8 + entry * i;
        put32(b, at, slices[i].cpuType, little);
        put32(b, at + 4, slices[i].cpuSubtype, little);
        if (table64) {
            put64(b, at + 8, offset, little);
            put64(b, at + 16, slices[i].image.size(), little);
        } else {
            put32(b, at + 8, std::uint32_t(offset), little);
            put32(b, at + 12, std::uint32_t(slices[i].image.size()), little);
        }
        offset += slices[i].image.size();
    }
    // The second pass must repeat the first pass's arithmetic exactly, or the slices would not lie
    // where the table says.
    offset = 8 + entry * slices.size();
    for (const auto& slice : slices) {
        offset = (offset + 15) / 16 * 16;
        // Zero-fills the alignment gap and also the tail of the last table entry, which the loop
        // above does not write.
        b.resize(offset);
        b.insert(b.end(), slice.image.begin(), slice.image.end());
        offset = b.size();
    }
    return b;
}

// Catches MachOCodeDirectoryError and nothing else, so another exception type fails the test
// instead of passing as a reason.
std::string outcome(const Bytes& file, const std::string& architecture = "arm64")
{
    try {
        return MachOCodeDirectoryHash::sha256(std::span<const std::uint8_t>(file), architecture);
    } catch (const MachOCodeDirectoryError& e) {
        return e.errorDescription();
    }
}

std::string digestOf(const Bytes& blob)
{
    return crypto::sha256Hex(blob);
}

// Its directory is filled with 0x11 instead of 0x5a, so hashing the wrong slice of a universal
// file gives a different digest.
const Slice x86Slice{0x01000007, 3, [] {
                         Image i;
                         i.cpuType = 0x01000007;
                         i.cpuSubtype = 3;
                         i.signature = superBlob({{0, codeDirectory(2, 32, 64, 0x11)}});
                         return i.build();
                     }()};
const Slice armSlice{0x0100000C, 0, Image().build()};

} // namespace

TEST(MachOCodeDirectoryHashTest, DigestOfSoundImagesInEveryLayout)
{
    const Bytes cd = codeDirectory();
    const std::string expected = digestOf(cd);
    struct Row {
        const char* name;
        Bytes file;
    };
    const auto thin = [](bool is64, bool little, std::uint32_t subtype) {
        Image i;
        i.is64 = is64;
        i.little = little;
        i.cpuSubtype = subtype;
        if (!is64)
            i.cpuType = 12; // "arm" names a 32-bit CPU of any subtype
        return i.build();
    };
    // These rows ask for arm64 and share one digest, since layout and byte order do not touch the
    // directory's bytes. Subtype 0x80000000 has just its top bit set, so masking leaves 0. The
    // arm64 slice comes second in the 32-bit tables and first in the 64-bit ones, so position
    // cannot decide the choice.
    const std::vector<Row> rows = {
        {"thin 64 little", thin(true, true, 0)},
        {"thin 64 big", thin(true, false, 0)},
        {"thin 64 subtype capability bits masked", thin(true, true, 0x80000000)},
        {"universal 32 big", universal({x86Slice, armSlice}, false, false)},
        {"universal 32 little", universal({x86Slice, armSlice}, false, true)},
        {"universal 64 big", universal({armSlice, x86Slice}, true, false)},
        {"universal 64 little", universal({armSlice, x86Slice}, true, true)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome(row.file), expected) << row.name;
    EXPECT_EQ(outcome(thin(false, false, 7), "arm"), expected);
    EXPECT_EQ(outcome(thin(false, true, 9), "arm"), expected);
    EXPECT_EQ(outcome(universal({x86Slice, armSlice}), "x86_64"), digestOf(codeDirectory(2, 32, 64, 0x11)));
    EXPECT_EQ(expected.size(), 64u);
}

TEST(MachOCodeDirectoryHashTest, ChoosesTheSha256CodeDirectory)
{
    // The three directories differ in length and fill, so each digest identifies one of them.
    const Bytes sha1Primary = codeDirectory(1, 20, 64, 0x01);
    const Bytes sha256Alternate = codeDirectory(2, 32, 80, 0x02);
    const Bytes sha256Primary = codeDirectory(2, 32, 72, 0x03);
    // A sound signature entry that is not a code directory. At 20 bytes it is shorter than the
    // directories that get refused, so it must be skipped without a directory header check.
    const Bytes requirements = [] {
        Bytes b(20, 0);
        put32(b, 0, 0xFADE0C01, false);
        put32(b, 4, 20, false);
        return b;
    }();
    struct Row {
        const char* name;
        std::vector<Blob> blobs;
        std::string expected;
    };
    // Slot 0 is the primary and 0x1000 and 0x1001 are alternates. A SHA-256 primary wins even when
    // the index lists an alternate first, and an alternate counts when the primary is SHA-1. Two
    // candidates of equal rank are refused, not settled by index order.
    const std::vector<Row> rows = {
        {"sha-1 primary, sha-256 alternate",
         {{0, sha1Primary}, {2, requirements}, {0x1000, sha256Alternate}},
         digestOf(sha256Alternate)},
        {"sha-256 primary beside an alternate",
         {{0x1001, sha256Alternate}, {0, sha256Primary}},
         digestOf(sha256Primary)},
        {"only sha-1", {{0, sha1Primary}}, "sha256-code-directory-missing"},
        {"sha-256 directory in another slot is passed over",
         {{0x2000, sha256Primary}},
         "sha256-code-directory-missing"},
        {"two alternates, no primary",
         {{0x1000, sha256Alternate}, {0x1001, sha256Primary}},
         "malformed-sha256-code-directory-ambiguous"},
        {"two primaries", {{0, sha256Alternate}, {0, sha256Primary}}, "malformed-sha256-code-directory-ambiguous"},
        {"hash size 20 with sha-256", {{0, codeDirectory(2, 20)}}, "malformed-sha256-code-directory-hash-size-invalid"},
    };
    for (const auto& row : rows) {
        Image i;
        i.signature = superBlob(row.blobs);
        EXPECT_EQ(outcome(i.build()), row.expected) << row.name;
    }
}

// One row per failure reason (the reader's own integer reads are covered separately below).
TEST(MachOCodeDirectoryHashTest, EveryFailureReason)
{
    struct Row {
        const char* expected;
        // A callable, so a row's file is built when the row runs.
        std::function<Bytes()> file;
        std::string architecture = "arm64";
    };
    // The patch gets the image along with its bytes, so it can ask the image for offsets instead
    // of hard-coding them.
    const auto patched = [](Image image, std::function<void(Image&, Bytes&)> patch) {
        Bytes b = image.build();
        patch(image, b);
        return b;
    };
    // Passes the patch the signature's start s. In the default image the superblob is 84 bytes:
    // count at s + 8, the entry's blob offset at s + 16, the directory at s + 20 and its own
    // length at s + 24. An entry offset of 64 + 20 - 7 = 77 therefore leaves 7 bytes, one too few
    // for a blob's magic and length.
    const auto sigPatched = [&](std::function<void(Bytes & file, std::size_t signature)> patch) {
        return patched(Image(), [patch](Image& i, Bytes& b) { patch(b, i.signatureOffset()); });
    };
    const auto withSignature = [](Bytes signature) {
        Image i;
        i.signature = std::move(signature);
        return i.build();
    };
    const std::vector<Row> rows = {
        {"unsupported-architecture-ppc", [] { return Image().build(); }, "ppc"},
        {"malformed-file-header-truncated",
         [] {
             return Bytes{0xCF, 0xFA, 0xED};
         }},
        // universal table
        {"malformed-fat-header-truncated", [] { return Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0}; }},
        {"malformed-fat-slice-count-invalid",
         [] {
             Bytes b = universal({armSlice});
             put32(b, 4, 0, false);
             return b;
         }},
        {"malformed-fat-slice-count-invalid",
         [] {
             Bytes b = universal({armSlice});
             // A table of 65 entries would also overrun this 164-byte file, so the expected reason
             // requires the count check to come before the bounds check.
             put32(b, 4, 65, false);
             return b;
         }},
        {"malformed-fat-table-out-of-bounds",
         [] {
             // Two 64-bit entries need 8 + 64 = 72 bytes and the file has 71.
             Bytes b;
             put32(b, 0, 0xCAFEBABF, false);
             put32(b, 4, 2, false);
             b.resize(8 + 32 + 31);
             return b;
         }},
        {"malformed-fat-slice-out-of-bounds",
         [] {
             Bytes b = universal({armSlice});
             // Sets the slice size to the whole file's size, so a slice that starts at 32 ends 32
             // bytes past the end.
             put32(b, 8 + 12, std::uint32_t(b.size()), false);
             return b;
         }},
        {"malformed-fat-slice-out-of-bounds",
         [] {
             Bytes b = universal({armSlice}, true);
             // The offset is 2^63, one more than a signed 64-bit integer can hold.
             put64(b, 8 + 8, 0x8000000000000000ull, false);
             return b;
         }},
        {"malformed-fat-slice-out-of-bounds",
         [] {
             Bytes b = universal({armSlice}, true);
             // The size is the largest signed 64-bit value, so adding the slice's offset of 48
             // would overflow. The bounds check must refuse it without forming that sum.
             put64(b, 8 + 16, 0x7FFFFFFFFFFFFFFFull, false);
             return b;
         }},
        {"malformed-fat-slice-empty",
         [] {
             Bytes b = universal({x86Slice, armSlice});
             // Empties the x86 slice while arm64 is requested: a bad entry fails the file even if
             // it is not the one wanted.
             put32(b, 8 + 12, 0, false);
             return b;
         }},
        {"malformed-fat-architecture-ambiguous-arm64",
         [] {
             return universal({armSlice, armSlice});
         }},
        {"architecture-missing-arm64",
         [] {
             // Subtype 2 does not satisfy a request for arm64, and the next row shows that subtype
             // 0 does not satisfy arm64e.
             Image e;
             e.cpuSubtype = 2;
             return universal({x86Slice, Slice{0x0100000C, 2, e.build()}});
         }},
        {"architecture-missing-arm64e",
         [] {
             return universal({x86Slice, armSlice});
         },
         "arm64e"},
        // Mach image
        {"malformed-mach-header-truncated",
         [] {
             Bytes b = Image().build();
             // One byte short of the 64-bit header.
             b.resize(31);
             return b;
         }},
        {"malformed-mach-header-truncated",
         [] {
             Bytes b = universal({armSlice});
             // The slice is too short to hold even its magic, and the reason names the Mach header
             // because the outer file's magic was read.
             put32(b, 8 + 12, 3, false);
             return b;
         }},
        {"malformed-mach-magic-invalid", [] { return Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0}; }},
        {"architecture-mismatch-arm64", [] { return x86Slice.image; }},
        {"architecture-mismatch-arm64e", [] { return Image().build(); }, "arm64e"},
        {"malformed-mach-cpu-abi-header-mismatch",
         [] {
             // A 32-bit header around a 64-bit CPU type; the next row pairs them the other way
             // round.
             Image i;
             i.is64 = false;
             return i.build();
         }},
        {"malformed-mach-cpu-abi-header-mismatch",
         [] {
             Image i;
             i.cpuType = 12;
             return i.build();
         },
         "arm"},
        {"malformed-load-command-count-invalid",
         [&] { return patched(Image(), [](Image&, Bytes& b) { put32(b, 16, 16385, true); }); }},
        {"malformed-load-commands-out-of-bounds",
         [&] { return patched(Image(), [](Image&, Bytes& b) { put32(b, 20, std::uint32_t(b.size()), true); }); }},
        {"malformed-load-command-header-truncated",
         [&] { return patched(Image(), [](Image&, Bytes& b) { put32(b, 16, 2, true); }); }},
        {"malformed-load-command-size-invalid",
         [] {
             Image i;
             i.extraCommands = {command(0x19, 4)};
             return i.build();
         }},
        {"malformed-load-command-size-invalid",
         [&] { return patched(Image(), [](Image& i, Bytes& b) { put32(b, i.firstCommand() + 4, 24, true); }); }},
        {"malformed-load-command-size-total-mismatch",
         [&] { return patched(Image(), [](Image&, Bytes& b) { put32(b, 20, 24, true); }); }},
        {"malformed-code-signature-command-truncated",
         [] {
             Image i;
             // Twelve bytes is a valid load command size but ends before the signature size field
             // at byte 12.
             i.extraCommands = {command(29, 12)};
             return i.build();
         }},
        {"malformed-code-signature-out-of-bounds",
         [&] {
             return patched(Image(), [](Image& i, Bytes& b) {
                 // One byte more than the file has, since the signature is the last thing in it.
                 put32(b, i.signatureCommandAt(0) + 12, std::uint32_t(i.signature.size() + 1), true);
             });
         }},
        {"malformed-code-signature-out-of-bounds",
         [&] {
             return patched(Image(),
                            [](Image& i, Bytes& b) { put32(b, i.signatureCommandAt(0) + 8, 0xFFFFFFF0u, true); });
         }},
        {"malformed-code-signature-empty",
         [&] { return patched(Image(), [](Image& i, Bytes& b) { put32(b, i.signatureCommandAt(0) + 12, 0, true); }); }},
        {"malformed-code-signature-command-ambiguous",
         [] {
             Image i;
             // The two commands are identical and still refused: the count decides, not whether
             // they disagree.
             i.signatureCommands = 2;
             return i.build();
         }},
        {"code-signature-missing",
         [] {
             Image i;
             i.signatureCommands = 0;
             i.extraCommands = {command(0x19, 72)};
             return i.build();
         }},
        // signature
        {"malformed-superblob-header-truncated", [&] { return withSignature(Bytes(11, 0)); }},
        {"malformed-superblob-magic-invalid",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s, 0xFADE0CC1, false); }); }},
        {"malformed-superblob-count-invalid",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 8, 0, false); }); }},
        {"malformed-superblob-count-invalid",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 8, 257, false); }); }},
        {"malformed-superblob-length-out-of-bounds",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 4, 11, false); }); }},
        {"malformed-superblob-length-out-of-bounds",
         [&] {
             return sigPatched(
                 [](Bytes& b, std::size_t s) { put32(b, s + 4, std::uint32_t(b.size() - s + 1), false); });
         }},
        {"malformed-superblob-index-out-of-bounds",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 8, 10, false); }); }},
        {"malformed-superblob-entry-header-out-of-bounds",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 16, 64 + 20 - 7, false); }); }},
        {"malformed-superblob-entry-out-of-bounds",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 20 + 4, 65, false); }); }},
        {"malformed-superblob-entry-empty",
         [&] { return sigPatched([](Bytes& b, std::size_t s) { put32(b, s + 20 + 4, 7, false); }); }},
        {"malformed-code-directory-header-truncated",
         [&] {
             // Type and size are valid here, so the 43-byte length alone causes the refusal.
             return withSignature(superBlob({{0, codeDirectory(2, 32, 43)}}));
         }},
        {"malformed-code-directory-header-truncated",
         [&] {
             // The slot is neither primary nor alternate and the hash is SHA-1, yet the short
             // header is reported, so directories are checked before they are selected.
             return withSignature(superBlob({{0x7777, codeDirectory(1, 20, 40)}}));
         }},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome(row.file(), row.architecture), row.expected) << row.expected;
}

TEST(MachOCodeDirectoryHashTest, IntegerReadsStayInsideTheFile)
{
    const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::span<const std::uint8_t> bytes(file);
    EXPECT_EQ(MachOCodeDirectoryHash::readUInt32(bytes, 4, false), 0x05060708u);
    EXPECT_EQ(MachOCodeDirectoryHash::readUInt32(bytes, 4, true), 0x08070605u);
    EXPECT_EQ(MachOCodeDirectoryHash::readUInt64(bytes, 0, false), 0x0102030405060708ull);
    EXPECT_EQ(MachOCodeDirectoryHash::readUInt64(bytes, 0, true), 0x0807060504030201ull);
    // Returns "read" when nothing is thrown, so a read that should have failed shows up as a
    // mismatch.
    const auto reason = [&](std::function<void()> f) {
        try {
            f();
        } catch (const MachOCodeDirectoryError& e) {
            return e.errorDescription();
        }
        return std::string("read");
    };
    // Four bytes from offset 5 would end at 9 in an 8-byte file. The negative offset and INT64_MAX
    // - 1, where adding 4 overflows, must give the same reason.
    EXPECT_EQ(reason([&] { MachOCodeDirectoryHash::readUInt32(bytes, 5, false); }), "malformed-uint32-out-of-bounds");
    EXPECT_EQ(reason([&] { MachOCodeDirectoryHash::readUInt32(bytes, -1, false); }), "malformed-uint32-out-of-bounds");
    EXPECT_EQ(reason([&] { MachOCodeDirectoryHash::readUInt32(bytes, INT64_MAX - 1, false); }),
              "malformed-uint32-out-of-bounds");
    EXPECT_EQ(reason([&] { MachOCodeDirectoryHash::readUInt64(bytes, 1, true); }), "malformed-uint64-out-of-bounds");
}
