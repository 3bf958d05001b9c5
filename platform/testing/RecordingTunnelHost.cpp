/*
 * Plays the tunnel host in tests: calls from the code under test are appended to lists behind one
 * mutex, and the test reads copies of those lists. Settings completions are stored, and endpoint
 * lookups can be, until the test releases them one at a time, oldest first. Completions run after
 * the mutex is let go, so one may call back into this object.
 */
#include "platform/testing/RecordingTunnelHost.h"

#include <stdexcept>

namespace korvel::platform {

RecordingTunnelHost::RecordingTunnelHost() : flow_(std::make_shared<MemoryPacketFlow>()) {}

std::optional<TunnelProviderProtocol> RecordingTunnelHost::protocolConfiguration() const
{
    std::lock_guard lock(mutex_);
    return protocol_;
}

// Does not run the completion; it waits in pending_ until completeSettings. applied_ keeps its
// entry after that, so the two vectors differ in length once a request has completed.
void RecordingTunnelHost::applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                               SettingsCompletion completion)
{
    std::lock_guard lock(mutex_);
    applied_.push_back(std::move(settings));
    pending_.push_back(std::move(completion));
}

void RecordingTunnelHost::reassertingChanged(bool reasserting)
{
    std::lock_guard lock(mutex_);
    reasserting_.push_back(reasserting);
}

void RecordingTunnelHost::cancelTunnel(std::exception_ptr error)
{
    std::lock_guard lock(mutex_);
    cancels_.push_back(std::move(error));
}

void RecordingTunnelHost::resolveTunnelEndpoint(const std::string& host, EndpointRule usable,
                                                EndpointCompletion completion)
{
    // Captures the resolver by value, so a held lookup answers with the one set when the name was
    // asked, even if the test replaces endpointResolver meanwhile.
    auto answer = [resolver = endpointResolver, host, usable = std::move(usable), completion = std::move(completion)] {
        if (!resolver) {
            completion(host, nullptr);
            return;
        }
        std::vector<std::string> records;
        try {
            records = resolver(host);
        } catch (...) {
            completion({}, std::current_exception());
            return;
        }
        // Order matters: if the rule refuses the first record and takes the second, the second is
        // the answer. An empty rule takes the first record; an empty list ends in the error below.
        for (const auto& record : records) {
            if (!usable || usable(record)) {
                completion(record, nullptr);
                return;
            }
        }
        completion({}, std::make_exception_ptr(std::runtime_error("no usable address")));
    };
    {
        std::lock_guard lock(mutex_);
        // The number of settings requests so far is read under the same lock as the append, so 0
        // means the name was asked before any settings were requested.
        lookups_.push_back({host, applied_.size()});
        if (holdEndpointLookups) {
            heldLookups_.push_back(std::move(answer));
            return;
        }
    }
    // Runs unlocked: the completion may request settings, which locks mutex_ again, and std::mutex
    // is not recursive.
    answer();
}

bool RecordingTunnelHost::completeEndpointLookup()
{
    std::function<void()> answer;
    {
        std::lock_guard lock(mutex_);
        if (heldLookups_.empty())
            return false;
        answer = std::move(heldLookups_.front());
        heldLookups_.erase(heldLookups_.begin());
    }
    answer();
    return true;
}

std::vector<RecordingTunnelHost::EndpointLookup> RecordingTunnelHost::endpointLookups() const
{
    std::lock_guard lock(mutex_);
    return lookups_;
}

void RecordingTunnelHost::setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol)
{
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}

std::vector<std::optional<PacketTunnelNetworkSettings>> RecordingTunnelHost::appliedSettings() const
{
    std::lock_guard lock(mutex_);
    return applied_;
}

std::size_t RecordingTunnelHost::pendingSettingsCount() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool RecordingTunnelHost::completeSettings(std::exception_ptr error)
{
    // Moved out and erased under the lock, then called without it, so a completion that queues
    // another request neither deadlocks nor disturbs the vector.
    SettingsCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty())
            return false;
        completion = std::move(pending_.front());
        pending_.erase(pending_.begin());
    }
    completion(std::move(error));
    return true;
}

std::vector<bool> RecordingTunnelHost::reassertingChanges() const
{
    std::lock_guard lock(mutex_);
    return reasserting_;
}

std::vector<std::exception_ptr> RecordingTunnelHost::cancelErrors() const
{
    std::lock_guard lock(mutex_);
    return cancels_;
}

} // namespace korvel::platform
