#pragma once

#include "core/KorvelTunnelCoreABI.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct TunnelCoreArtifact;

// The entry points of one native core library, looked up by name. Records what it found: an absent entry
// point stays absent and a load failure is kept as a text; nothing is thrown.
class NativeTunnelCoreSymbols {
public:
    // Where the gate found the verified library: `path` names it (and keys the table of open libraries),
    // `openPath` is what the loader opens (the verified open descriptor, "/proc/self/fd/N").
    // `keepOpen` holds that descriptor: once the library is loaded it stays open for the life of the process,
    // because the loader knows the library by the name "/proc/self/fd/N" and would hand the same library out
    // again for a later file that got the same descriptor number.
    struct VerifiedLibrary {
        std::string path;
        std::string openPath;
        std::shared_ptr<void> keepOpen;
    };

    // Runs the load gate for the artifact on the host's main bundle and binds what it verified.
    static NativeTunnelCoreSymbols forArtifact(const TunnelCoreArtifact& artifact);
    // Binds from the load gate's answer: no answer (no manifest), a failure text, or the verified library.
    static NativeTunnelCoreSymbols noManifest();
    static NativeTunnelCoreSymbols failure(std::string loadError);
    static NativeTunnelCoreSymbols open(const VerifiedLibrary& library);

    KorvelTunnelCoreABIFunction abiSymbol = nullptr;
    KorvelTunnelCoreCapabilitiesFunction capabilitiesSymbol = nullptr;
    KorvelTunnelCoreStartFunction startSymbol = nullptr;
    KorvelTunnelCoreWritePacketFunction writePacketSymbol = nullptr;
    // Optional: used only when the core's capabilities carry bit 1.
    KorvelTunnelCoreWritePacketsFunction writePacketsSymbol = nullptr;
    // Optional: used only when the core's capabilities carry bit 2 and both are bound.
    KorvelTunnelCoreLendSlotsFunction lendSlotsSymbol = nullptr;
    KorvelTunnelCoreReturnSlotsFunction returnSlotsSymbol = nullptr;
    // Optional: used only when the core's capabilities carry bit 3 and both are bound.
    KorvelTunnelCoreStartWithLentOutputFunction startWithLentOutputSymbol = nullptr;
    KorvelTunnelCoreGiveBackOutputFunction giveBackOutputSymbol = nullptr;
    KorvelTunnelCoreStopFunction stopSymbol = nullptr;
    KorvelTunnelCoreCountersFunction countersSymbol = nullptr;
    KorvelTunnelCoreRequestMemorySnapshotFunction requestMemorySnapshotSymbol = nullptr;
    std::optional<std::string> loadError;
    // Owned by the process-wide table; never closed.
    void* libraryHandle = nullptr;

    // ABI, Start, WritePacket, Stop and Counters are all bound.
    bool hasRequiredSymbols() const
    {
        return abiSymbol && startSymbol && writePacketSymbol && stopSymbol && countersSymbol;
    }

private:
    NativeTunnelCoreSymbols() = default;
};

// Every core library opened by this process, by path. Libraries stay loaded until the process ends, so later
// starts reuse them and functions in use are never unmapped. A failed open is not remembered.
class ProcessLifetimeLibraries {
public:
    static ProcessLifetimeLibraries& shared();

    // The handle stored for `path`, else the result of opening `openPath` (stored when it succeeded). On
    // failure `error` gets the loader's text when it gives one.
    void* handle(const std::string& path, const std::string& openPath, const std::shared_ptr<void>& keepOpen,
                 std::optional<std::string>& error);
    // How many times the loader was asked to open a library (for tests).
    int openCalls();

private:
    std::mutex lock_;
    std::map<std::string, void*> handles_;
    std::vector<std::shared_ptr<void>> openFiles_;
    int openCalls_ = 0;
};

} // namespace korvel
