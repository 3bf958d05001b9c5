/*
 * Turns a core artifact into a table of entry points. The load gate decides first: a missing
 * manifest or a failure yields a table holding only an error text, while a verified binary is
 * opened through the process-wide handle table and its functions are looked up by name. Absent
 * functions stay null, so callers must test the table before calling through it.
 */
#include "extension/core/NativeTunnelCoreSymbols.h"

#include "extension/core/VerifiedCoreBinary.h"
#include "platform/bundle/Bundle.h"

#include <filesystem>

#include <dlfcn.h>

namespace korvel {

namespace {

template <class F> F lookUp(void* handle, const char* name)
{
    return reinterpret_cast<F>(::dlsym(handle, name));
}

} // namespace

NativeTunnelCoreSymbols NativeTunnelCoreSymbols::forArtifact(const TunnelCoreArtifact& artifact)
{
    VerifiedCoreBinary gate = resolveVerifiedCoreBinary(artifact, platform::Bundle::main());
    switch (gate.kind()) {
    case VerifiedCoreBinary::Kind::noManifest:
        return noManifest();
    case VerifiedCoreBinary::Kind::failure:
        return failure(gate.failureStatus());
    case VerifiedCoreBinary::Kind::verified:
        break;
    }
    // The loader opens the very file the gate hashed, through its open descriptor.
    auto file = std::make_shared<CoreBinaryFile>(std::move(*gate.file()));
    // The shared pointer to void still destroys a CoreBinaryFile, so the descriptor behind the
    // load path lives as long as a copy of it is held.
    VerifiedLibrary library{file->path().string(), file->loadPath(), file};
    return open(library);
}

NativeTunnelCoreSymbols NativeTunnelCoreSymbols::noManifest()
{
    return failure("core-manifest-missing-macos");
}

NativeTunnelCoreSymbols NativeTunnelCoreSymbols::failure(std::string loadError)
{
    NativeTunnelCoreSymbols symbols;
    symbols.loadError = std::move(loadError);
    return symbols;
}

NativeTunnelCoreSymbols NativeTunnelCoreSymbols::open(const VerifiedLibrary& library)
{
    NativeTunnelCoreSymbols symbols;
    std::optional<std::string> error;
    symbols.libraryHandle =
        ProcessLifetimeLibraries::shared().handle(library.path, library.openPath, library.keepOpen, error);
    if (!symbols.libraryHandle) {
        // The loader may give no text. A path ending in "lib/core.so" then yields "dlopen failed
        // for core.so", without the directories.
        symbols.loadError =
            error ? *error : "dlopen failed for " + std::filesystem::path(library.path).filename().string();
        return symbols;
    }
    // A name that is not found does not set loadError; hasRequiredSymbols tells whether enough was
    // bound.
    void* h = symbols.libraryHandle;
    symbols.abiSymbol = lookUp<KorvelTunnelCoreABIFunction>(h, "KorvelTunnelCoreABI");
    symbols.capabilitiesSymbol = lookUp<KorvelTunnelCoreCapabilitiesFunction>(h, "KorvelTunnelCoreCapabilities");
    symbols.startSymbol = lookUp<KorvelTunnelCoreStartFunction>(h, "KorvelTunnelCoreStart");
    symbols.writePacketSymbol = lookUp<KorvelTunnelCoreWritePacketFunction>(h, "KorvelTunnelCoreWritePacket");
    symbols.writePacketsSymbol = lookUp<KorvelTunnelCoreWritePacketsFunction>(h, "KorvelTunnelCoreWritePackets");
    symbols.lendSlotsSymbol = lookUp<KorvelTunnelCoreLendSlotsFunction>(h, "KorvelTunnelCoreLendSlots");
    symbols.returnSlotsSymbol = lookUp<KorvelTunnelCoreReturnSlotsFunction>(h, "KorvelTunnelCoreReturnSlots");
    symbols.startWithLentOutputSymbol =
        lookUp<KorvelTunnelCoreStartWithLentOutputFunction>(h, "KorvelTunnelCoreStartWithLentOutput");
    symbols.giveBackOutputSymbol = lookUp<KorvelTunnelCoreGiveBackOutputFunction>(h, "KorvelTunnelCoreGiveBackOutput");
    symbols.stopSymbol = lookUp<KorvelTunnelCoreStopFunction>(h, "KorvelTunnelCoreStop");
    symbols.countersSymbol = lookUp<KorvelTunnelCoreCountersFunction>(h, "KorvelTunnelCoreCounters");
    symbols.requestMemorySnapshotSymbol =
        lookUp<KorvelTunnelCoreRequestMemorySnapshotFunction>(h, "KorvelTunnelCoreRequestMemorySnapshot");
    return symbols;
}

ProcessLifetimeLibraries& ProcessLifetimeLibraries::shared()
{
    // Never destroyed: libraries stay loaded while other threads may still run their code at exit.
    static auto* instance = new ProcessLifetimeLibraries();
    return *instance;
}

void* ProcessLifetimeLibraries::handle(const std::string& path, const std::string& openPath,
                                       const std::shared_ptr<void>& keepOpen, std::optional<std::string>& error)
{
    // Held across the open, so two threads asking for the same path cannot both load it.
    std::lock_guard guard(lock_);
    // On a hit, openPath and keepOpen go unused; the descriptor kept from the first open is the
    // one that matters.
    if (auto it = handles_.find(path); it != handles_.end())
        return it->second;
    // Failed opens count as well: one failure and a successful retry make two.
    ++openCalls_;
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
    // keeps the core's symbols from serving libraries loaded later.
    void* handle = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the text copied at once.
        if (const char* text = ::dlerror(); text && *text)
            error = std::string(text);
        return nullptr;
    }
    handles_.emplace(path, handle);
    if (keepOpen)
        openFiles_.push_back(keepOpen);
    return handle;
}

int ProcessLifetimeLibraries::openCalls()
{
    std::lock_guard guard(lock_);
    return openCalls_;
}

} // namespace korvel
