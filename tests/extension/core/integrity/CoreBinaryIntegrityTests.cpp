/*
 * Checks one executable against a manifest's platform entry in its two ways: by the digest of the
 * whole file, or by the digest of the code directory inside a Mach-O image. The image is put
 * together byte by byte, and a fake supplies the signature answers, so no signed binary is needed.
 * Each row starts from a bundle and entry that agree, and its setup breaks or adds what the row is
 * about. The check reports by throwing, so the error text, or "passed", is the outcome compared.
 */
#include "extension/core/CoreBinaryIntegrity.h"
#include "extension/core/MachOCodeDirectoryHash.h"
#include "tests/extension/core/integrity/CoreBundleFixture.h"
#include "tests/testsupport/FakeCodeSignatureVerifier.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;
using namespace korvel::test;

namespace {

// Writes four bytes at a given offset and fills any gap before it with zeros. For 0xFADE0C02 the
// first byte is 0x02 in little-endian order (shift 0) and 0xFA in big-endian order (shift 24).
void put32(std::string& b, std::size_t at, std::uint32_t v, bool little)
{
    if (b.size() < at + 4)
        b.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(std::uint8_t(v >> (little ? 8 * i : 8 * (3 - i))));
}

// A thin little-endian arm64 image with one SHA-256 CodeDirectory; returns the file and the blob's digest.
std::pair<std::string, std::string> machOCore()
{
    // The filler is never interpreted, but it is part of the digest. The signature structures are
    // big-endian even in a little-endian image, hence the false on these calls.
    std::string cd(64, 'z');
    put32(cd, 0, 0xFADE0C02, false);
    put32(cd, 4, 64, false);
    // These two bytes give the hash size, 32, and the hash type, 2 for SHA-256.
    cd[36] = 32;
    cd[37] = 2;
    std::string sig;
    // The enclosing blob holds 12 bytes of header and one index entry of 8 bytes, so the directory
    // starts at offset 20 and the whole is 20 + 64 = 84 bytes long.
    put32(sig, 0, 0xFADE0CC0, false);
    put32(sig, 4, 20 + 64, false);
    put32(sig, 8, 1, false);
    put32(sig, 12, 0, false);
    put32(sig, 16, 20, false);
    sig += cd;
    std::string image;
    // A 64-bit header takes 32 bytes and is followed by a single load command of 16 bytes. The
    // signature therefore starts at 48, the offset that command gives, and appending it puts it
    // exactly there.
    put32(image, 0, 0xFEEDFACF, true);
    put32(image, 4, 0x0100000C, true);
    put32(image, 8, 0, true);
    put32(image, 12, 6, true);
    put32(image, 16, 1, true);
    put32(image, 20, 16, true);
    put32(image, 24, 0, true);
    put32(image, 28, 0, true);
    put32(image, 32, 29, true);
    put32(image, 36, 16, true);
    put32(image, 40, 48, true);
    put32(image, 44, std::uint32_t(sig.size()), true);
    image += sig;
    // The digest covers the 64 bytes of the directory only, not the blob around it or the image.
    return {image, crypto::sha256Hex(cd)};
}

// Ten upper-case letters and digits, the form the check demands. The rows for a malformed team
// each break one part of it.
constexpr const char* team = "ABCDE12345";
// Well formed but matching nothing, so a row using it fails on the comparison and not on the
// digest's form.
const std::string otherDigest(64, 'e');

} // namespace

TEST(CoreBinaryIntegrityTest, IntegrityModes)
{
    const auto core = machOCore();
    const std::string machO = core.first;
    const std::string cdDigest = core.second;
    const std::string cdUpper = [&] {
        std::string s = cdDigest;
        for (auto& c : s)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    struct Row {
        const char* name;
        std::function<void(CoreManifestPlatform&, FakeCodeSignatureVerifier&, CoreBundle&)> setup;
        std::string expected;
        bool elf = false; // core bytes: the ELF stand-in instead of the Mach-O image
    };
    // A valid signature that carries only a team. Other fields keep the fake's defaults.
    const auto signedWith = [](const char* teamId) {
        FakeCodeSignatureVerifier::Signature s;
        s.information.teamIdentifier = teamId;
        return s;
    };
    // Gives the executable a store-style signature: leaf certificate first, an identifier that
    // agrees with Info.json beside the executable, and the requirement met with status 0. The
    // requirement text must match the one asked for character by character, or the fake has no
    // answer for it.
    const auto distribution = [&](CoreBundle& b, FakeCodeSignatureVerifier& v, const char* leaf) {
        FakeCodeSignatureVerifier::Signature s = signedWith(team);
        s.information.signingIdentifier = "com.korvel.core";
        s.information.certificateSubjects = {leaf, "Apple Worldwide Developer Relations"};
        s.requirements["anchor apple generic and certificate leaf[subject.CN] = \"" + std::string(leaf) + "\""] = 0;
        v.setSignature(b.binaryPath(), s);
        writeFile(b.binaryPath().parent_path() / "Contents/Info.json", R"({"CFBundleIdentifier":"com.korvel.core"})");
    };
    // The sound starting point for the code directory rows. The single digest is wrong and the
    // map's is right, so passing already shows that the map is preferred. The map's digest is in
    // upper case to prove that letter case does not matter.
    const auto codeDirectoryMode = [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
        p.distributionCodeDirectorySha256 = otherDigest;
        p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", cdUpper}};
        p.distributionTeamIdentifier = team;
        v.setSignature(b.bundle().bundleURL(), signedWith(team));
        v.setSignature(b.binaryPath(), signedWith(team));
    };
    const std::vector<Row> rows = {
        {"whole file, no team", [](auto&, auto&, auto&) {}, "passed", true},
        {"whole file, digest in upper case",
         [](CoreManifestPlatform& p, auto&, auto&) {
             // Only the letter case changes; the comparison must not depend on it.
             for (auto& c : p.sha256)
                 c = char(std::toupper(static_cast<unsigned char>(c)));
         },
         "passed", true},
        {"whole file, distribution digest wins",
         [](CoreManifestPlatform& p, auto&, auto&) { p.distributionSha256 = otherDigest; },
         "binary-sha256-mismatch-" + crypto::sha256Hex(std::string("\x7f"
                                                                   "ELF core bytes")),
         true},
        {"whole file, digest differs", [](CoreManifestPlatform& p, auto&, auto&) { p.sha256 = otherDigest; },
         "binary-sha256-mismatch-" + crypto::sha256Hex(std::string("\x7f"
                                                                   "ELF core bytes")),
         true},
        {"whole file, team confirmed on both",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             // With a team named, both the containing bundle and the executable must be signed by
             // it, so both get a signature.
             p.distributionTeamIdentifier = team;
             v.setSignature(b.bundle().bundleURL(), signedWith(team));
             v.setSignature(b.binaryPath(), signedWith(team));
         },
         "passed", true},
        {"code directory without team",
         [](CoreManifestPlatform& p, auto&, auto&) { p.distributionCodeDirectorySha256 = otherDigest; },
         "code-signature-team-identifier-missing"},
        {"team of nine characters",
         [](CoreManifestPlatform& p, auto&, auto&) { p.distributionTeamIdentifier = "ABCDE1234"; },
         "code-signature-team-identifier-malformed", true},
        {"team with a lower-case letter",
         [](CoreManifestPlatform& p, auto&, auto&) { p.distributionTeamIdentifier = "ABCDe12345"; },
         "code-signature-team-identifier-malformed", true},
        {"bundle examined before the executable",
         [](auto&, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             // Both are invalid with different statuses, and the text shows which was examined
             // first. The negative status after the separating hyphen explains the double hyphen
             // in "invalid--3".
             v.setValidity(b.bundle().bundleURL(), -3);
             v.setValidity(b.binaryPath(), -4);
         },
         "containing-bundle-code-signature-invalid--3", true},
        {"executable unsigned",
         [](auto&, FakeCodeSignatureVerifier& v, CoreBundle& b) { v.setValidity(b.binaryPath(), 4); },
         "code-signature-invalid-4", true},
        {"team information unavailable",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             p.distributionTeamIdentifier = team;
             auto s = signedWith(team);
             // The signature is valid but its details cannot be read. The row below gets status 0
             // instead: reading works, but no team is found.
             s.informationStatus = 6;
             v.setSignature(b.bundle().bundleURL(), s);
         },
         "code-signature-team-identifier-unavailable-6", true},
        {"no team in the signature",
         [&](CoreManifestPlatform& p, auto&, auto&) { p.distributionTeamIdentifier = team; },
         "code-signature-team-identifier-unavailable-0", true},
        {"executable of another team",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             p.distributionTeamIdentifier = team;
             v.setSignature(b.bundle().bundleURL(), signedWith(team));
             // The bundle's team is right, so only the executable can cause the mismatch.
             v.setSignature(b.binaryPath(), signedWith("ZZZZZ99999"));
         },
         "code-signature-team-identifier-mismatch", true},
        {"code directory matches, any letter case", codeDirectoryMode, "passed"},
        {"code directory: single digest when no map",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             // The map must be absent for the single digest to count, so it is reset rather than
             // emptied, and the single digest is made right.
             p.codeDirectorySha256ByArchitecture.reset();
             p.distributionCodeDirectorySha256 = cdDigest;
         },
         "passed"},
        {"code directory: map without arm64 beats the single digest",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             // The single digest would match, but it must not be used once there is a map, even
             // one that lacks this architecture.
             p.distributionCodeDirectorySha256 = cdDigest;
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"x86_64", cdDigest}};
         },
         "code-directory-architecture-missing-arm64"},
        {"code directory: empty map",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             // An empty map still counts as a map, so the outcome is a missing architecture and
             // not a fall back to the single digest.
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{};
         },
         "code-directory-architecture-missing-arm64"},
        {"code directory: 63 characters",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             // Dropping the first character leaves 63, so the form is refused before anything is
             // compared.
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", cdDigest.substr(1)}};
         },
         "code-directory-sha256-malformed"},
        {"code directory: not hexadecimal",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture =
                 std::map<std::string, std::string>{{"arm64", "g" + cdDigest.substr(1)}};
         },
         "code-directory-sha256-malformed"},
        {"code directory differs",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
         },
         "code-directory-sha256-mismatch-" + cdDigest},
        {"code directory of an ELF file", codeDirectoryMode, "malformed-mach-magic-invalid", true},
        {"app-store, distribution-signed: a differing directory is accepted",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             // The digest is made wrong on purpose: acceptance can then come only from the store
             // rule. The next four rows each take away one of its conditions and end in the
             // ordinary mismatch.
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
             p.distributionSigningMode = "app-store";
             // Called after codeDirectoryMode because it replaces the executable's signature set
             // there; the bundle keeps its own.
             distribution(b, v, "Apple Mac OS Application Signing");
         },
         "passed"},
        {"another signing mode, distribution-signed",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
             p.distributionSigningMode = "developer-id";
             distribution(b, v, "TestFlight Beta Distribution");
         },
         "code-directory-sha256-mismatch-" + cdDigest},
        {"app-store, leaf of a developer certificate",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
             p.distributionSigningMode = "app-store";
             distribution(b, v, "Developer ID Application");
         },
         "code-directory-sha256-mismatch-" + cdDigest},
        {"app-store, signing identifier not the bundle's",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
             p.distributionSigningMode = "app-store";
             distribution(b, v, "Apple iPhone OS Application Signing");
             // Overwrites the file that distribution has just written, so it must come after that
             // call.
             writeFile(b.binaryPath().parent_path() / "Contents/Info.json", R"({"CFBundleIdentifier":"other"})");
         },
         "code-directory-sha256-mismatch-" + cdDigest},
        {"app-store, requirement not met",
         [&](CoreManifestPlatform& p, FakeCodeSignatureVerifier& v, CoreBundle& b) {
             codeDirectoryMode(p, v, b);
             p.codeDirectorySha256ByArchitecture = std::map<std::string, std::string>{{"arm64", otherDigest}};
             p.distributionSigningMode = "app-store";
             distribution(b, v, "Apple Mac OS Application Signing");
             // The requirement is stored as met, but it cannot be compiled and so never gets
             // evaluated.
             v.setRequirementCompiles(false);
         },
         "code-directory-sha256-mismatch-" + cdDigest},
    };
    for (const auto& row : rows) {
        CoreBundle b;
        const std::string bytes = row.elf ? b.binaryContent : machO;
        writeFile(b.binaryPath(), bytes);
        CoreManifestPlatform platform;
        platform.binaryName = "Frameworks/Core.framework/Core";
        // Taken from the bytes just written, so the entry agrees with the file until setup changes
        // it.
        platform.sha256 = crypto::sha256Hex(bytes);
        FakeCodeSignatureVerifier verifier;
        // Runs after the executable is in place and before it is opened.
        row.setup(platform, verifier, b);
        std::string outcome = "passed";
        try {
            const auto file = CoreBinaryFile::open(b.binaryPath());
            verifyCoreBinaryIntegrity(file, platform, b.bundle(), verifier);
        } catch (const KorvelError& e) {
            outcome = e.errorDescription();
        }
        EXPECT_EQ(outcome, row.expected) << row.name;
        // The missing team is a fault of the manifest entry alone, so it must be reported before
        // any signature is looked at.
        if (row.expected == "code-signature-team-identifier-missing") {
            EXPECT_TRUE(verifier.calls().empty()) << "no signature examined before the team check";
        }
    }
}

TEST(CoreBinaryIntegrityTest, Sha256HexForm)
{
    EXPECT_TRUE(isSHA256Hex(std::string(64, 'a')));
    // Mixed case with every hexadecimal digit, 22 + 22 + 20 = 64 characters.
    EXPECT_TRUE(isSHA256Hex("0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123"));
    EXPECT_FALSE(isSHA256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isSHA256Hex(std::string(65, 'a')));
    // The right length with one wrong character at the very end, which a check that stopped early
    // would miss.
    EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "g"));
}
