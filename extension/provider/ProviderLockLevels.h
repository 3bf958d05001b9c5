#pragma once

// The order in which the tunnel host's provider takes its locks: a thread holding one takes only higher
// levels. The lifecycle counters' lock is innermost and never held while taking another.
namespace korvel::providerlock {

inline constexpr int pathRecovery = 100;
inline constexpr int failoverMonitor = 200;
inline constexpr int lifecycleCounters = 900;

} // namespace korvel::providerlock
