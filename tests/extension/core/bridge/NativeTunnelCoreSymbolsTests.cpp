/*
 * Loads small test cores from disk and checks which entry points get bound, how load failures are
 * reported and how long a library and its descriptor stay open. Opened libraries are shared across
 * the process, so a later binding of the same path gets the same handle. For that reason the tests
 * compare open counts before and after a step, not absolute numbers.
 */
#include "extension/core/NativeTunnelCoreSymbols.h"
#include "tests/extension/core/bridge/BridgeTestSupport.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::bridgetest;

TEST(NativeTunnelCoreSymbols, BindsWhatTheLibraryExportsAndCachesTheHandle)
{
    // The three flags say which optional-looking exports a variant has; a missing one must leave
    // its pointer null and must not become a load error.
    struct Row {
        const char* variant;
        bool capabilities;
        bool counters;
        bool memorySnapshot;
    };
    for (const Row& row : {Row{"loopback", true, true, true}, Row{"no_memory_snapshot", true, true, false},
                           Row{"no_capabilities", false, true, true}, Row{"no_counters", true, false, true}}) {
        SCOPED_TRACE(row.variant);
        auto first = bindTestCore(row.variant);
        ASSERT_FALSE(first.loadError) << *first.loadError;
        ASSERT_NE(first.libraryHandle, nullptr);
        EXPECT_TRUE(first.abiSymbol && first.startSymbol && first.writePacketSymbol && first.stopSymbol);
        EXPECT_EQ(first.capabilitiesSymbol != nullptr, row.capabilities);
        EXPECT_EQ(first.countersSymbol != nullptr, row.counters);
        EXPECT_EQ(first.requestMemorySnapshotSymbol != nullptr, row.memorySnapshot);
        // Of the three varied exports, the counters alone decide this: a core without capabilities
        // or memory snapshots still has what is required.
        EXPECT_EQ(first.hasRequiredSymbols(), row.counters);
        EXPECT_EQ(first.abiSymbol(), 1);

        // The second binding reuses the open library and binds again.
        const int opens = ProcessLifetimeLibraries::shared().openCalls();
        auto second = bindTestCore(row.variant);
        EXPECT_EQ(second.libraryHandle, first.libraryHandle);
        EXPECT_EQ(second.startSymbol, first.startSymbol);
        EXPECT_EQ(ProcessLifetimeLibraries::shared().openCalls(), opens);
    }
}

TEST(NativeTunnelCoreSymbols, FailedOpenIsRetriedAndReportsTheLoaderText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("KorvelWireGuardCore").toStdString();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(path) << "not a library";

    auto failed = NativeTunnelCoreSymbols::open({path, path, nullptr});
    EXPECT_EQ(failed.libraryHandle, nullptr);
    ASSERT_TRUE(failed.loadError);
    EXPECT_NE(failed.loadError->find(path), std::string::npos);
    EXPECT_FALSE(failed.abiSymbol || failed.startSymbol || failed.capabilitiesSymbol || failed.countersSymbol);

    // Puts a real library at the very path that just failed. If the failure were remembered by
    // path, the next open would still report it.
    std::filesystem::copy_file(testCorePath("abi2"), path, std::filesystem::copy_options::overwrite_existing);
    auto bound = NativeTunnelCoreSymbols::open({path, path, nullptr});
    ASSERT_FALSE(bound.loadError) << *bound.loadError;
    EXPECT_EQ(bound.abiSymbol(), 2);
}

TEST(NativeTunnelCoreSymbols, GateAnswersBecomeLoadErrorsWordForWord)
{
    EXPECT_EQ(NativeTunnelCoreSymbols::noManifest().loadError, "core-manifest-missing-macos");
    auto failed = NativeTunnelCoreSymbols::failure("core-manifest-release-digest-mismatch-korvel-wireguard-baseline");
    EXPECT_EQ(failed.loadError, "core-manifest-release-digest-mismatch-korvel-wireguard-baseline");
    EXPECT_EQ(failed.libraryHandle, nullptr);
    EXPECT_FALSE(failed.hasRequiredSymbols());
}

TEST(NativeTunnelCoreSymbols, LoadsThroughTheOpenDescriptorAndKeepsItOpen)
{
    // Two different libraries opened one after the other through the same descriptor number must both be
    // loaded: the loader matches "/proc/self/fd/N" by name, so the first descriptor stays open.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<std::int32_t> abis;
    for (const char* variant : {"loopback", "abi2"}) {
        const std::string path = dir.filePath(QString::fromUtf8(variant)).toStdString();
        std::filesystem::copy_file(testCorePath(variant), path);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor lives in a heap int whose deleter closes it when the last owner lets go.
        // The local reference ends with each round, so the descriptor outlives the round only
        // through the copy handed to open().
        auto keepOpen = std::shared_ptr<void>(new int(fd), [](void* p) {
            ::close(*static_cast<int*>(p));
            delete static_cast<int*>(p);
        });
        auto symbols = NativeTunnelCoreSymbols::open({path, "/proc/self/fd/" + std::to_string(fd), keepOpen});
        ASSERT_FALSE(symbols.loadError) << *symbols.loadError;
        abis.push_back(symbols.abiSymbol());
    }
    // Had the first descriptor been closed, the second file could get the same number and the
    // loader would answer with the library it already knows, giving 1 and 1.
    EXPECT_EQ(abis, (std::vector<std::int32_t>{1, 2}));
}
