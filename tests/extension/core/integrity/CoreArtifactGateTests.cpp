/*
 * Feeds small release bundles, each changed in one way, to two checks: the throwing verifier,
 * which answers the tunnel service, and the resolving gate, which yields a status text or an open,
 * verified executable. Both get the same artifact and bundle, so a table row can state what each
 * makes of one finding. Results and exceptions are folded into short strings for comparison. Later
 * tests cover the text shown for a changed core, a verification started ahead, the held
 * descriptor, the fallback road, and symbol binding on bundles the build wrote. The log sink and
 * the main bundle are process-wide, so tests put them back after use.
 */
#include "extension/core/NativeTunnelCoreSymbols.h"
#include "extension/core/TunnelCoreArtifactVerifier.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/VerifiedCoreBinary.h"
#include "platform/codesign/LinuxCodeSignatureVerifier.h"
#include "platform/log/Logger.h"
#include "platform/vpn/VPNConnectionError.h"
#include "tests/extension/core/integrity/CoreBundleFixture.h"
#include "tests/testsupport/FakeCodeSignatureVerifier.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <functional>

using namespace korvel;
using namespace korvel::test;

namespace {

// Turns a verify call into one comparable string: the accepted mode and manifest version, or the
// kind of failure. The reason is kept only for the two kinds whose wording the tests check. An
// exception of a type not caught here leaves the helper and fails the test.
std::string verifyOutcome(const TunnelCoreArtifactVerifier& verifier, const TunnelConfiguration& configuration,
                          const TunnelCoreArtifact& artifact)
{
    try {
        const auto v = verifier.verify(configuration, artifact);
        return v.mode + " " + v.manifestVersion;
    } catch (const TunnelCoreError& e) {
        switch (e.kind()) {
        case TunnelCoreError::Case::coreArtifactMissing:
            return "coreArtifactMissing";
        case TunnelCoreError::Case::mockFallbackNotAllowed:
            return "mockFallbackNotAllowed";
        case TunnelCoreError::Case::coreArtifactMismatch:
            return "coreArtifactMismatch: " + e.reason();
        case TunnelCoreError::Case::coreBinaryChanged:
            return "coreBinaryChanged: " + e.reason();
        default:
            return "other TunnelCoreError";
        }
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (const std::system_error&) {
        return "read error";
    }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The empty string after it is reached only by a value outside the three
// kinds.
std::string gateOutcome(VerifiedCoreBinary& result)
{
    switch (result.kind()) {
    case VerifiedCoreBinary::Kind::noManifest:
        return "nothing";
    case VerifiedCoreBinary::Kind::failure:
        return result.failureStatus();
    case VerifiedCoreBinary::Kind::verified:
        return "verified";
    }
    return {};
}

// The artifact a signed configuration would name for a build-written manifest.
TunnelCoreArtifact artifactOfManifest(const fs::path& manifestPath)
{
    const JsonValue manifest = parseJson(readWholeText(manifestPath));
    TunnelCoreArtifact artifact;
    artifact.id = manifest["id"].get<std::string>();
    artifact.version = manifest["version"].get<std::string>();
    artifact.sha256 = manifest["sha256"].get<std::string>();
    artifact.source = manifest["source"].get<std::string>();
    artifact.license = manifest["license"].get<std::string>();
    // This is not read from the manifest. A required artifact must take the signed road, which is
    // the one these bundles are meant to exercise.
    artifact.required = true;
    return artifact;
}

// The literal is split because E is a hexadecimal digit: written in one piece, the escape would
// read on as 7fE, which does not fit a char. The bytes must stay equal to the fixture's
// executable, since the rows expect this digest for an unchanged core.
const std::string coreDigest = crypto::sha256Hex(std::string("\x7f"
                                                             "ELF core bytes"));

} // namespace

// Each finding as both roads report it.
TEST(CoreArtifactGateTest, FindingsOnBothRoads)
{
    // Setup runs after the manifest has been written and the artifact taken from it. A row that
    // changes the manifest must therefore write it again and take a new artifact, or it would stop
    // at a release mismatch instead of the finding it is about.
    struct Row {
        const char* name;
        std::function<void(CoreBundle&, TunnelCoreArtifact&)> setup;
        std::string verifyExpected;
        std::string gateExpected;
    };
    // Two forms of expected text are special. Names in angle brackets are filled in per row, and a
    // text ending in "sha256 " stands for that prefix followed by any 64 characters.
    const std::vector<Row> rows = {
        {"sound release", [](auto&, auto&) {}, "signed-artifact 1.2.3", "verified"},
        {"another core identifier", [](CoreBundle&, TunnelCoreArtifact& a) { a.id = "korvel-other-core"; },
         "coreArtifactMissing", "nothing"},
        {"no manifest resource", [](CoreBundle& b, TunnelCoreArtifact&) { fs::remove(b.manifestPath()); },
         "coreArtifactMissing", "nothing"},
        {"manifest not JSON", [](CoreBundle& b, TunnelCoreArtifact&) { writeFile(b.manifestPath(), "{\"id\":"); },
         "DecodingError", "nothing"},
        {"manifest lacks a member",
         [](CoreBundle& b, TunnelCoreArtifact&) {
             // The JSON still parses, so this reaches the decoding of members rather than the
             // parser. The verifier throws for both kinds of damage, while the gate treats either
             // as if no manifest were there.
             b.manifest.erase("xrayVersion");
             writeFile(b.manifestPath(), b.manifest.dump());
         },
         "DecodingError", "nothing"},
        {"version and license differ",
         [](CoreBundle&, TunnelCoreArtifact& a) {
             // Two members differ on purpose. The expected text names the version, which fixes
             // that version is compared before license and that only the first difference is
             // reported.
             a.version = "9.9.9";
             a.license = "GPL";
         },
         "coreArtifactMismatch: manifest version 1.2.3", "core-manifest-artifact-mismatch-korvel-wireguard-baseline"},
        {"license differs", [](CoreBundle&, TunnelCoreArtifact& a) { a.license = "GPL"; },
         "coreArtifactMismatch: manifest license MIT", "core-manifest-artifact-mismatch-korvel-wireguard-baseline"},
        {"source differs", [](CoreBundle&, TunnelCoreArtifact& a) { a.source = "https://example.invalid/other"; },
         "coreArtifactMismatch: manifest source https://example.invalid/core",
         "core-manifest-artifact-mismatch-korvel-wireguard-baseline"},
        {"sha256 differs", [](CoreBundle&, TunnelCoreArtifact& a) { a.sha256 = std::string(64, '0'); },
         "coreArtifactMismatch: manifest sha256 ", "core-manifest-artifact-mismatch-korvel-wireguard-baseline"},
        {"notice missing",
         [](CoreBundle& b, TunnelCoreArtifact&) { fs::remove(b.manifestDirectory() / "core.notice.txt"); },
         "coreArtifactMissing", "core-manifest-release-digest-unavailable-korvel-wireguard-baseline"},
        {"notice unreadable",
         [](CoreBundle& b, TunnelCoreArtifact&) {
             // A directory in the notice's place exists but cannot be read as a file. The verifier
             // tells this apart from a missing notice; the gate gives one status for both.
             fs::remove(b.manifestDirectory() / "core.notice.txt");
             fs::create_directories(b.manifestDirectory() / "core.notice.txt");
         },
         "read error", "core-manifest-release-digest-unavailable-korvel-wireguard-baseline"},
        {"bill of materials changed",
         [](CoreBundle& b, TunnelCoreArtifact&) { writeFile(b.manifestDirectory() / "core.sbom.json", "{}"); },
         "coreArtifactMismatch: computed manifest sha256 ",
         "core-manifest-release-digest-mismatch-korvel-wireguard-baseline"},
        {"no current platform",
         [](CoreBundle& b, TunnelCoreArtifact& a) {
             // The only entry is moved under a key that is not looked up. Writing again and
             // retaking the artifact keeps the release digest in agreement, so the missing
             // platform is the first thing left to refuse.
             b.manifest["platforms"] = {{"linux", b.manifest["platforms"]["macos"]}};
             b.writeManifest();
             a = b.artifact();
         },
         "coreArtifactMissing", "core-manifest-current-platform-missing"},
        {"executable missing", [](CoreBundle& b, TunnelCoreArtifact&) { fs::remove(b.binaryPath()); },
         "coreArtifactMissing", "core-binary-missing-macos"},
        {"executable named outside the bundle",
         [](CoreBundle& b, TunnelCoreArtifact& a) {
             // The absolute path leads to an executable that exists and is unchanged, yet it must
             // be reported as missing: binaryName does not work as a path of its own.
             b.manifest["platforms"]["macos"]["binaryName"] = b.binaryPath().string();
             b.writeManifest();
             a = b.artifact();
         },
         "coreArtifactMissing", "core-binary-missing-macos"},
        {"executable changed", [](CoreBundle& b, TunnelCoreArtifact&) { writeFile(b.binaryPath(), "swapped"); },
         "coreBinaryChanged: <binary>: expected sha256 " + coreDigest + ", found " +
             crypto::sha256Hex(std::string("swapped")),
         "core-binary-integrity-failed-macos-binary-sha256-mismatch-" + crypto::sha256Hex(std::string("swapped"))},
        {"first candidate fails though a later one would pass",
         [](CoreBundle& b, TunnelCoreArtifact&) {
             // The right executable stays at its usual place. The search settles on the first
             // candidate that exists and does not go on to another when its digest is wrong, so
             // the extra file decides the outcome.
             writeFile(b.app / "Contents/Frameworks/Core.framework/Core", "earlier candidate");
         },
         "coreBinaryChanged: <bundle>/Contents/Frameworks/Core.framework/Core: expected sha256 " + coreDigest +
             ", found " + crypto::sha256Hex(std::string("earlier candidate")),
         "core-binary-integrity-failed-macos-binary-sha256-mismatch-" +
             crypto::sha256Hex(std::string("earlier candidate"))},
        {"executable is a directory",
         [](CoreBundle& b, TunnelCoreArtifact&) {
             // The path exists, so this is not the missing case. The failure comes from the
             // system's error text when the file is used, and the verifier reports it as a
             // mismatch, not as a changed core, because no digest could be found.
             fs::remove(b.binaryPath());
             fs::create_directories(b.binaryPath());
         },
         "coreArtifactMismatch: macos binary integrity Is a directory",
         "core-binary-integrity-failed-macos-Is a directory"},
        {"legacy manifest",
         [](CoreBundle& b, TunnelCoreArtifact& a) {
             // In the older form the executable is named at the top level and there is no
             // platforms member at all. Both roads must still accept it.
             b.manifest.erase("platforms");
             b.manifest["binaryName"] = "Frameworks/Core.framework/Core";
             b.writeManifest();
             a = b.artifact();
         },
         "signed-artifact 1.2.3", "verified"},
        {"legacy manifest, executable changed after release",
         [](CoreBundle& b, TunnelCoreArtifact& a) {
             // The file is swapped last, after the artifact was taken. In this form the release
             // digest covers the executable too, so the change shows as a release mismatch and the
             // comparison of the executable itself is never reached.
             b.manifest.erase("platforms");
             b.manifest["binaryName"] = "Frameworks/Core.framework/Core";
             b.writeManifest();
             a = b.artifact();
             writeFile(b.binaryPath(), "swapped");
         },
         "coreArtifactMismatch: computed manifest sha256 ",
         "core-manifest-release-digest-mismatch-korvel-wireguard-baseline"},
        {"binaryName beside platforms without macos is covered by nothing",
         [](CoreBundle& b, TunnelCoreArtifact& a) {
             // An empty platforms object is not the same as an absent one. The release digest
             // agrees here, so the refusal comes from the later comparison, with an executable
             // nobody changed.
             b.manifest["platforms"] = JsonValue::object();
             b.manifest["binaryName"] = "Frameworks/Core.framework/Core";
             b.writeManifest();
             a = b.artifact();
         },
         // Without a platform entry the release digest stands in for the executable's.
         "coreBinaryChanged: <binary>: expected sha256 <release>, found " + coreDigest,
         "core-binary-integrity-failed-macos-binary-sha256-mismatch-" + coreDigest},
    };
    // Each row builds its own bundle, artifact and signature fake, so files removed or overwritten
    // by one row cannot affect the next.
    for (const auto& row : rows) {
        CoreBundle b;
        b.writeManifest();
        TunnelCoreArtifact artifact = b.artifact();
        row.setup(b, artifact);
        FakeCodeSignatureVerifier signatures;
        const platform::Bundle bundle = b.bundle();
        TunnelConfiguration configuration;

        std::vector<platform::Logger::Entry> logged;
        // The sink writes into a local vector through a reference. It is taken away right after
        // the verify, both because the vector ends with this row and because entries logged by the
        // gate further down must not be counted.
        platform::Logger::setCaptureSink([&logged](const platform::Logger::Entry& e) { logged.push_back(e); });
        const std::string verified =
            verifyOutcome(TunnelCoreArtifactVerifier(bundle, signatures), configuration, artifact);
        platform::Logger::setCaptureSink(nullptr);
        // The rows name the fixture's paths and its manifest's digest by place holders.
        std::string expected = row.verifyExpected;
        // Values are read after setup, since a row may have rewritten the manifest and with it the
        // release digest. Only the first occurrence of each name is replaced, so a row can use a
        // place holder once.
        for (const auto& [name, value] : {std::pair{std::string("<binary>"), b.binaryPath().string()},
                                          {"<bundle>", b.app.string()},
                                          {"<release>", b.manifest["sha256"].get<std::string>()}})
            if (const auto at = expected.find(name); at != std::string::npos)
                expected.replace(at, name.size(), value);
        // The digest itself is not repeated in the table. For example, "coreArtifactMismatch:
        // manifest sha256 " passes when the outcome starts with it and is exactly 64 characters
        // longer, the length of a SHA-256 in hexadecimal.
        if (expected.ends_with("sha256 "))
            EXPECT_TRUE(verified.starts_with(expected) && verified.size() == expected.size() + 64)
                << row.name << ": " << verified;
        else
            EXPECT_EQ(verified, expected) << row.name;
        // A changed core is also told in the host's log, with the file and both digests.
        const std::string changed = "coreBinaryChanged: ";
        if (expected.starts_with(changed)) {
            const std::string reason = expected.substr(changed.size());
            // Cuts the reason in two. From "/x/Core: expected sha256 A, found B" the file is
            // "/x/Core", and skipping the two characters of ": " leaves "expected sha256 A, found
            // B" as the digests.
            const std::string file = reason.substr(0, reason.find(": expected"));
            const std::string digests = reason.substr(file.size() + 2);
            // An assertion, not an expectation: the lines below read the first entry, which must
            // exist.
            ASSERT_EQ(logged.size(), 1u) << row.name;
            EXPECT_EQ(logged[0].level, platform::LogLevel::error) << row.name;
            EXPECT_NE(logged[0].message.find("The tunnel core " + file + " is not the file"), std::string::npos)
                << row.name << ": " << logged[0].message;
            EXPECT_NE(logged[0].message.find(digests), std::string::npos) << row.name << ": " << logged[0].message;
        } else {
            // The log entry belongs to a changed core alone. Sound releases and the other refusals
            // must leave the log empty.
            EXPECT_TRUE(logged.empty()) << row.name << ": " << (logged.empty() ? "" : logged[0].message);
        }

        // The same artifact and bundle go through the gate, so a difference between the two
        // expected texts is a difference between the roads and not in their input.
        auto gate = resolveVerifiedCoreBinary(artifact, bundle, signatures);
        EXPECT_EQ(gateOutcome(gate), row.gateExpected) << row.name;
        // A load path must be there exactly when the result is verified, so a refused core gives
        // the loader nothing to open.
        EXPECT_EQ(gate.isVerified(), !gate.loadPath().empty()) << row.name;
    }

    // This finding stands outside the table because setup has no access to the signature fake. The
    // status 3 given to the executable must come back as the last part of both texts.
    CoreBundle b;
    b.writeManifest();
    FakeCodeSignatureVerifier signatures;
    signatures.setValidity(b.binaryPath(), 3);
    TunnelConfiguration configuration;
    EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(b.bundle(), signatures), configuration, b.artifact()),
              "coreArtifactMismatch: macos binary integrity code-signature-invalid-3");
    auto gate = resolveVerifiedCoreBinary(b.artifact(), b.bundle(), signatures);
    EXPECT_EQ(gateOutcome(gate), "core-binary-integrity-failed-macos-code-signature-invalid-3");
}

// The text a person may be shown for a changed core names no path and no digest; the log has those.
TEST(CoreArtifactGateTest, ChangedCoreRefusalCarriesAReasonToShow)
{
    CoreBundle b;
    b.writeManifest();
    // Written after the manifest, so the manifest still names the digest of the earlier bytes.
    writeFile(b.binaryPath(), "stripped again");
    FakeCodeSignatureVerifier signatures;
    TunnelConfiguration configuration;
    // The refusal is also logged as an error. The empty sink keeps that expected entry out of the
    // test's output.
    platform::Logger::setCaptureSink([](const platform::Logger::Entry&) {});
    try {
        TunnelCoreArtifactVerifier(b.bundle(), signatures).verify(configuration, b.artifact());
        ADD_FAILURE() << "a changed core was accepted";
    } catch (const TunnelCoreError& e) {
        EXPECT_EQ(e.kind(), TunnelCoreError::Case::coreBinaryChanged);
        EXPECT_EQ(e.errorDescription(), "The protection component of this installation was changed after it was "
                                        "built. Please reinstall korvelVPN or contact support.");
        EXPECT_EQ(std::string(e.what()), e.errorDescription());
        // The service hands it on as its own refusal, naming the file and both digests for the log.
        const auto relayed = tunnelStartFailure(std::current_exception());
        // An exception_ptr cannot be inspected directly, so it is thrown again to learn its type.
        // Anything but the service's own error ends in the catch-all and fails the test.
        try {
            std::rethrow_exception(relayed);
        } catch (const platform::VPNConnectionError& refusal) {
            EXPECT_EQ(refusal.kind, platform::VPNConnectionError::Case::coreChanged);
            EXPECT_EQ(refusal.detail, e.reason());
            EXPECT_NE(refusal.detail.find(b.binaryPath().string()), std::string::npos) << refusal.detail;
            EXPECT_NE(refusal.detail.find("expected sha256 " + coreDigest + ", found " +
                                          crypto::sha256Hex(std::string("stripped again"))),
                      std::string::npos)
                << refusal.detail;
        } catch (...) {
            ADD_FAILURE() << "the refusal is not the service's";
        }
    }
    platform::Logger::setCaptureSink(nullptr);
    // Other failures go on as they are.
    const auto other = std::make_exception_ptr(TunnelCoreError(TunnelCoreError::Case::configSignatureInvalid));
    // Equality of exception_ptr means the same exception object, not one with the same content. A
    // failure of another kind must therefore be handed back untouched, neither copied nor wrapped.
    EXPECT_EQ(tunnelStartFailure(other), other);
}

// A verification started ahead is what the next verify of that release gets, thrown or not, and that verify alone;
// a dropped one, or another release's, is verified then and there. Counted by the signature checks each makes.
TEST(CoreArtifactGateTest, AVerificationStartedAheadServesTheNextVerifyOfThatReleaseAlone)
{
    CoreBundle b;
    b.writeManifest();
    FakeCodeSignatureVerifier signatures;
    const TunnelConfiguration configuration;
    platform::Logger::setCaptureSink([](const platform::Logger::Entry&) {});
    const platform::Bundle bundle = b.bundle();
    const TunnelCoreArtifactVerifier verifier(bundle, signatures);
    const std::string verified = verifyOutcome(verifier, configuration, b.artifact());
    ASSERT_EQ(verified.rfind("signed-artifact ", 0), 0u) << verified;
    // The fake keeps adding to its list of calls, so counts are taken as differences. This one is
    // what a single accepted verify costs and serves as the unit for the rows below.
    const std::size_t perCheck = signatures.calls().size();
    signatures.setValidity(b.binaryPath(), 3);
    ASSERT_NE(verifyOutcome(verifier, configuration, b.artifact()), verified);
    // A refused verify may stop before it has made all the calls of an accepted one, so its cost
    // is measured separately. It must not be zero, or the refusal row could not tell a check made
    // from none.
    const std::size_t perRefusal = signatures.calls().size() - perCheck;
    ASSERT_GT(perRefusal, 0u);
    // Reduces a mismatch to its kind, without the reason. Each call asks for the same release,
    // whatever was started ahead.
    const auto outcome = [&](TunnelCoreArtifactCheckAhead& ahead) {
        try {
            const auto v = ahead.verify(configuration, b.artifact());
            return v.mode + " " + v.manifestVersion;
        } catch (const TunnelCoreError& e) {
            return e.kind() == TunnelCoreError::Case::coreArtifactMismatch ? std::string("coreArtifactMismatch")
                                                                           : std::string("other");
        }
    };
    // Only the version differs. It does not match the manifest, so verifying this release ends
    // before any signature is examined and adds nothing to the count.
    auto otherRelease = b.artifact();
    otherRelease.version += ".1";

    struct Row {
        const char* name;
        bool invalidAhead;
        bool dropped;
        bool startedForAnotherRelease;
        const char* expected;
        // Checks of this release up to the verify, valid and refused.
        std::size_t checks;
        // Refused checks are counted in their own unit. For the refusal row the expected total is
        // 0 * perCheck + 1 * perRefusal, which shows that verify threw what was found ahead and
        // did not check again.
        std::size_t refusals;
    };
    // The dropped row expects two checks: the started one still makes its calls, and verify makes
    // its own. The last row expects one, made by verify, since the other release costs none.
    const Row rows[] = {
        {"what was found ahead", false, false, false, verified.c_str(), 1, 0},
        {"a refusal found ahead is thrown", true, false, false, "coreArtifactMismatch", 0, 1},
        {"a dropped one is verified now", false, true, false, verified.c_str(), 2, 0},
        {"another release's is not taken", false, false, true, verified.c_str(), 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = signatures.calls().size();
        TunnelCoreArtifactCheckAhead ahead(verifier);
        // Set before the start, because the verification started ahead is the one that has to see
        // this status.
        signatures.setValidity(b.binaryPath(), row.invalidAhead ? 3 : 0);
        ahead.start(configuration, row.startedForAnotherRelease ? otherRelease : b.artifact());
        if (row.dropped)
            ahead.drop();
        // The outcome is fetched before the calls are counted, so that the work started ahead is
        // included in the total.
        const std::string found = outcome(ahead);
        EXPECT_EQ(found, row.expected);
        const std::size_t calls = row.checks * perCheck + row.refusals * perRefusal;
        EXPECT_EQ(signatures.calls().size() - before, calls);
        // Taken once: the next verify checks again.
        signatures.setValidity(b.binaryPath(), 0);
        // The executable is valid again by now. In the refusal row an accepted result therefore
        // proves that the earlier refusal was not kept, and the total grows by exactly one full
        // check.
        EXPECT_EQ(outcome(ahead), verified);
        EXPECT_EQ(signatures.calls().size() - before, calls + perCheck);
    }
    platform::Logger::setCaptureSink(nullptr);
}

// What is loaded must be the file whose digest was checked, even if its path later names something
// else. The result achieves this by keeping the file open and giving out a path to the descriptor.
TEST(CoreArtifactGateTest, VerifiedResultHoldsTheCheckedFileOpen)
{
    CoreBundle b;
    b.writeManifest();
    FakeCodeSignatureVerifier signatures;
    auto gate = resolveVerifiedCoreBinary(b.artifact(), b.bundle(), signatures);
    ASSERT_TRUE(gate.isVerified());
    EXPECT_EQ(gate.url(), b.binaryPath());
    const std::string loadPath = gate.loadPath();
    // Checked before going on, because the steps below only prove something if the path goes
    // through the open descriptor and not through the file's name.
    ASSERT_TRUE(loadPath.starts_with("/proc/self/fd/"));

    // Replacing the file at its location afterwards does not change what the loader would open.
    fs::remove(b.binaryPath());
    // The old file was removed first, so this creates a new one. Writing over the old file would
    // have changed the very bytes the descriptor still reaches.
    writeFile(b.binaryPath(), "swapped after the check");
    // On Linux, opening this path reaches the file behind the descriptor although its name is
    // gone. The digest is thus still that of the checked bytes.
    auto reopened = CoreBinaryFile::open(loadPath);
    EXPECT_EQ(reopened.sha256Hex(), coreDigest);

    // Moving the file out hands over the descriptor itself, so the load path keeps its number and
    // stays usable through the new owner.
    auto file = std::move(*gate.file());
    EXPECT_EQ(file.loadPath(), loadPath);
    EXPECT_EQ(file.sha256Hex(), coreDigest);
}

TEST(CoreArtifactGateTest, AppReviewFallback)
{
    CoreBundle b;
    b.writeManifest();
    FakeCodeSignatureVerifier signatures;
    TunnelConfiguration configuration;
    // The profile's flag is only one condition. The artifact must also not be required, the
    // bundle's information must allow it, and the build must have it compiled in; the steps below
    // add these one by one.
    configuration.coreProfile.appReviewFallback = true;
    TunnelCoreArtifact artifact = b.artifact();
    // Deliberately not the fixture's 1.2.3. An accepted result later on shows that the manifest
    // was not compared.
    artifact.version = "7.0.0";

    // A required artifact takes the signed road even on a fallback profile.
    EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(b.bundle(), signatures), configuration, artifact),
              "coreArtifactMismatch: manifest version 1.2.3");

    // Not required: no manifest is read, even though one exists and would not match.
    artifact.required = false;
    EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(b.bundle(), signatures), configuration, artifact),
              "mockFallbackNotAllowed");
    // Put into the extension's own bundle. A new Bundle is made for the next verify, after this
    // file is in place.
    writeFile(b.ext / "Contents/Info.json", R"({"KorvelAllowMockTunnelCore":true})");
#if defined(KORVEL_ALLOW_MOCK_CORE) && KORVEL_ALLOW_MOCK_CORE
    // The version returned is the artifact's own 7.0.0, not the manifest's 1.2.3. A macro defined
    // as 0 counts as off and takes the other branch.
    EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(b.bundle(), signatures), configuration, artifact),
              "app-review-fallback 7.0.0");
#else
    EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(b.bundle(), signatures), configuration, artifact),
              "mockFallbackNotAllowed");
#endif
    // Holds for each verify above: the required artifact fails on its version before signatures
    // are examined, and the fallback road does not examine any.
    EXPECT_TRUE(signatures.calls().empty());
}

// The manifests, notices and bills of materials written by the build for the test cores pass the whole road
// with this system's own signature check.
// The binding runs the gate on the host's own bundle and loads the file the gate verified.
TEST(CoreArtifactGateTest, SymbolBindingLoadsOnlyWhatTheGateVerified)
{
    const fs::path bundlePath = fs::path(KORVEL_TEST_CORE_BUNDLES) / "integrity.systemextension";
    // The path is kept because setMain replaces the main bundle for the whole process. At the end
    // a bundle is made from it again, so later tests do not run against this one.
    const fs::path previous = platform::Bundle::main().bundleURL();
    // forArtifact takes no bundle, so the main bundle is the only way to direct it to the test
    // core.
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(bundlePath));
    const TunnelCoreArtifact artifact =
        artifactOfManifest(bundlePath / "Contents/Resources/CoreArtifacts/review-safe-core-manifest.json");

    const auto bound = NativeTunnelCoreSymbols::forArtifact(artifact);
    EXPECT_FALSE(bound.loadError.has_value()) << bound.loadError.value_or("");
    // Must stop the test when null, as the next line calls through this pointer.
    ASSERT_NE(bound.abiSymbol, nullptr);
    EXPECT_EQ(bound.abiSymbol(), 1);
    EXPECT_EQ(bound.startSymbol, nullptr); // this core exports the ABI entry point only

    TunnelCoreArtifact other = artifact;
    // A digest of the right form that does not match. The binding must then load nothing and
    // report exactly the gate's status, which is why the gate is asked separately for the same
    // artifact.
    other.sha256 = std::string(64, '0');
    auto gate = resolveVerifiedCoreBinary(other, platform::Bundle::main());
    const auto refused = NativeTunnelCoreSymbols::forArtifact(other);
    EXPECT_EQ(refused.libraryHandle, nullptr);
    EXPECT_EQ(refused.loadError.value_or(""), gateOutcome(gate));
    EXPECT_EQ(refused.abiSymbol, nullptr);

    platform::Bundle::setMain(std::make_shared<platform::Bundle>(previous));
}

TEST(CoreArtifactGateTest, BuildWrittenManifestsPass)
{
    // One bundle for each manifest form, the present one and the older one, with the manifest at a
    // different place in each.
    for (const auto& [bundleName, manifestPath] : std::vector<std::pair<std::string, std::string>>{
             {"integrity.systemextension", "Contents/Resources/CoreArtifacts/review-safe-core-manifest.json"},
             {"integrity-legacy.systemextension", "Contents/Resources/core-manifest.json"}}) {
        const fs::path bundlePath = fs::path(KORVEL_TEST_CORE_BUNDLES) / bundleName;
        const platform::Bundle bundle(bundlePath);
        // The artifact comes from the manifest itself, so the two cannot disagree. What is put to
        // the test is the rest: the release digest, the executable's digest and the signature
        // check on real files.
        const TunnelCoreArtifact artifact = artifactOfManifest(bundlePath / manifestPath);

        // This check looks at real owners and modes, so the build's output must not be writable by
        // group or others.
        const platform::LinuxCodeSignatureVerifier signatures;
        TunnelConfiguration configuration;
        EXPECT_EQ(verifyOutcome(TunnelCoreArtifactVerifier(bundle, signatures), configuration, artifact),
                  "signed-artifact " + artifact.version)
            << bundleName;
        auto gate = resolveVerifiedCoreBinary(artifact, bundle, signatures);
        EXPECT_EQ(gateOutcome(gate), "verified") << bundleName;
        EXPECT_EQ(gate.url(), bundlePath / "Contents/Frameworks/IntegrityTestCore.framework/IntegrityTestCore");
    }
}

TEST(LinuxCodeSignatureVerifierTest, ProvesOwnershipAndWriteAccess)
{
    TempDirectory temp;
    const fs::path dir = temp.path() / "bundle";
    const fs::path file = dir / "core";
    writeFile(file, "core");
    // Modes are set explicitly so that the umask of whoever runs the test has no influence.
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(file, fs::perms(0755));
    const uid_t me = ::geteuid();
    const platform::LinuxCodeSignatureVerifier verifier;
    using V = platform::LinuxCodeSignatureVerifier;

    EXPECT_EQ(verifier.checkValidity({file}), 0);
    EXPECT_EQ(verifier.checkValidity({dir}), 0);
    EXPECT_EQ(verifier.checkValidity({dir / "absent"}), V::statusCannotExamine);
    // It exists and can be examined but is neither a regular file nor a directory, which sets it
    // apart from the absent path above.
    EXPECT_EQ(verifier.checkValidity({"/dev/null"}), V::statusNotCode);
    // The file itself is valid, so the status comes from the requirement alone: a requirement text
    // is refused rather than ignored.
    EXPECT_EQ(verifier.checkValidity({file}, std::string("anchor")), V::statusRequirementUnsupported);
    platform::SigningInformation information;
    EXPECT_EQ(verifier.copySigningInformation({file}, information), V::statusNoSigningInformation);
    EXPECT_EQ(verifier.createRequirement("anchor"), V::statusRequirementUnsupported);

    // Group write first, then write for others with 0757. Either bit is enough to refuse the file.
    fs::permissions(file, fs::perms(0775));
    EXPECT_EQ(verifier.checkValidity({file}), V::statusWritableByOthers);
    fs::permissions(file, fs::perms(0757));
    EXPECT_EQ(verifier.checkValidity({file}), V::statusWritableByOthers);
    // The file is put right before the directory is loosened, so that each step has a single
    // cause.
    fs::permissions(file, fs::perms(0755));
    fs::permissions(dir, fs::perms(0775));
    EXPECT_EQ(verifier.checkValidity({file}), V::statusUnsafeDirectory);
    // With the sticky bit, only a file's owner, the directory's owner or root can replace it. That
    // is accepted when root owns the directory, which here depends on who runs the test.
    fs::permissions(dir, fs::perms(01777));
    EXPECT_EQ(verifier.checkValidity({file}), me == 0 ? 0 : V::statusUnsafeDirectory)
        << "only a root-owned sticky directory is passed";
    fs::permissions(dir, fs::perms(0755));

    // The open file is what counts, not what the path names now.
    {
        // Opened while the mode was still fine. The change afterwards applies to the same file,
        // and the check has to see it through the descriptor.
        auto opened = CoreBinaryFile::open(file);
        fs::permissions(file, fs::perms(0777));
        EXPECT_EQ(verifier.checkValidity({file, opened.descriptor()}), V::statusWritableByOthers);
    }
    fs::permissions(file, fs::perms(0755));
    {
        // Moved after opening: the directory that holds the open file now is the one examined.
        auto opened = CoreBinaryFile::open(file);
        const fs::path shared = temp.path() / "shared";
        fs::create_directories(shared);
        // Set after creation, because the umask would have removed write bits. There is no sticky
        // bit, so this directory is refused whoever owns it.
        fs::permissions(shared, fs::perms(0777));
        fs::rename(file, shared / "core");
        // The path passed along no longer exists, yet the status is not the one for an absent
        // file: the descriptor leads to the new directory.
        EXPECT_EQ(verifier.checkValidity({file, opened.descriptor()}), V::statusUnsafeDirectory);
        // Moved back, since the ownership checks below need the file in its first place.
        fs::rename(shared / "core", file);
    }

    if (me == 0) {
        // Root trusts only root's files (and those of the user it was told to trust).
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        EXPECT_EQ(verifier.checkValidity({file}), V::statusUntrustedOwner);
        EXPECT_EQ(platform::LinuxCodeSignatureVerifier(4242).checkValidity({file}), 0);
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
        // The file was given back to root just before, which leaves the directory's owner as the
        // only reason to refuse.
        ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
        EXPECT_EQ(verifier.checkValidity({file}), V::statusUnsafeDirectory);
    } else {
        // Without root the owner cannot be changed, so the trusted user is changed instead: told
        // to trust me + 1, the verifier must refuse a file owned by me.
        EXPECT_EQ(platform::LinuxCodeSignatureVerifier(me + 1).checkValidity({file}), V::statusUntrustedOwner);
    }
}
