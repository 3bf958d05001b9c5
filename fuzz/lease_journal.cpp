// Lease journal records as the journal store reads them from the keychain.
#include "fuzz/FuzzSupport.h"

#include "shared/tunnel/TunnelLeaseJournalRecord.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto value = fuzz::parsed(fuzz::textOf(data, size));
    if (!value)
        return 0;
    TunnelLeaseJournalRecord record;
    try {
        record = TunnelLeaseJournalRecord::decode(*value, JsonDateStrategy::iso8601);
    } catch (const KorvelError&) {
        return 0;
    }
    (void)record.isCompleteRevocationBinding();
    (void)record.isCompleteLeaseBinding();
    try {
        const auto encoded = record.encode(JsonDateStrategy::iso8601);
        if (!(TunnelLeaseJournalRecord::decode(encoded, JsonDateStrategy::iso8601) == record))
            fuzz::finding("a lease journal record changes through encode and decode");
    } catch (const KorvelError&) {
    }
    return 0;
}
