#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvel {

// Memory figures for diagnostics: the core's memory-snapshot events, restricted to known keys, and the tunnel
// host's own figures from /proc/self.
namespace NativeTunnelMemoryDiagnostics {

using Fields = std::map<std::string, std::string>;

const std::set<std::string, std::less<>>& allowedCoreMemoryKeys();

// The known keys of a {"event": "memory-snapshot", "memory": {...}} event as decimal texts; none for any
// other or malformed text (a negative or fractional figure makes the whole event malformed).
std::optional<Fields> memorySnapshot(std::string_view eventJson);

// Adds the process figures:
//   processMemoryStatus              0 when /proc/self/status was read, else the errno of the failure
//   processID, processSampleUptimeMilliseconds
//   processResidentBytes             VmRSS
//   processResidentPeakBytes         VmHWM
//   processCompressedBytes           VmSwap (memory moved out of RAM)
//   processPhysicalFootprintBytes    smaps_rollup Private_Dirty + Swap (dirty memory the process alone
//                                    holds, resident or swapped); RssAnon + VmSwap where smaps_rollup is
//                                    unreadable
//   processFootprintMinusGoManagedBytes  footprint - goManagedBytes when both are non-negative decimals
Fields processMemoryFields(Fields fields);

// The same from given /proc texts (kB figures); status is the errno of reading status, 0 when read.
Fields processMemoryFields(Fields fields, int status, std::string_view procStatus,
                           std::optional<std::string_view> smapsRollup);

} // namespace NativeTunnelMemoryDiagnostics

} // namespace korvel
