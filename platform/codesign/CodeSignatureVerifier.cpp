/*
 * Holds the one verifier the process uses: current() makes a LinuxCodeSignatureVerifier if none is
 * set, setCurrent() swaps it, and one mutex guards both.
 */
#include "platform/codesign/CodeSignatureVerifier.h"

#include "platform/codesign/LinuxCodeSignatureVerifier.h"

#include <mutex>
#include <vector>

namespace korvel::platform {

namespace {

struct CurrentState {
    std::mutex mutex;
    std::shared_ptr<const CodeSignatureVerifier> current;
    // current() hands out references, so replaced verifiers stay alive.
    std::vector<std::shared_ptr<const CodeSignatureVerifier>> retired;
};

// Never deleted, so a reference from current() also holds during static destruction.
CurrentState& currentState()
{
    static CurrentState* state = new CurrentState;
    return *state;
}

} // namespace

const CodeSignatureVerifier& CodeSignatureVerifier::current()
{
    auto& state = currentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.current)
        state.current = std::make_shared<LinuxCodeSignatureVerifier>();
    return *state.current;
}

// A null verifier clears the slot, and the next current() creates the default again.
void CodeSignatureVerifier::setCurrent(std::shared_ptr<const CodeSignatureVerifier> verifier)
{
    auto& state = currentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.current)
        state.retired.push_back(std::move(state.current));
    state.current = std::move(verifier);
}

} // namespace korvel::platform
