#pragma once

#include "platform/keychain/Keychain.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The lease journal in the keychain: one record per fixed slot (issuance, active, failed) and one per tunnel
// session awaiting revocation. Reads its writes back and moves leases into revoke slots without ever losing
// the only copy. In the application it uses the shared access group and throws TunnelLeaseJournalError; in
// the tunnel host it uses the system store (service + ".direct-system"), where keychain failures arrive as
// KeychainStatusError and coding failures as the coder's own errors.
class TunnelLeaseJournalStore {
public:
    static constexpr const char* defaultService = "com.korvel.vpn.tunnel-lease-journal";

    TunnelLeaseJournalStore();
    TunnelLeaseJournalStore(std::string service, std::string accessGroup);
    // A journal of one tunnel session: service + "." + SHA-256 hex of the session id.
    static TunnelLeaseJournalStore forTunnelSession(const std::string& sessionId);
    static TunnelLeaseJournalStore& shared();

    const std::string& service() const { return service_; }
    const std::string& accessGroup() const { return accessGroup_; }

    std::optional<TunnelLeaseJournalRecord> load(const TunnelLeaseJournalSlot& slot) const;
    void save(const TunnelLeaseJournalRecord& record, const TunnelLeaseJournalSlot& slot) const;
    // Saves only over a stored record with that journal id; never creates one.
    void save(const TunnelLeaseJournalRecord& record, const TunnelLeaseJournalSlot& slot,
              const std::string& replacingJournalId) const;
    void remove(const TunnelLeaseJournalSlot& slot) const;
    // Removes only a record with that journal id; an empty slot is a success.
    void remove(const TunnelLeaseJournalSlot& slot, const std::string& expectedJournalId) const;
    void removeAll() const;
    std::vector<TunnelLeaseJournalRecord> pendingRevocations() const;
    TunnelLeaseJournalSnapshot accountLifecycleSnapshot() const;
    // Moves the lease out of the source slots (active or failed) into its revoke slot, keeping the latest
    // copy; returns the staged record as stored.
    TunnelLeaseJournalRecord stagePendingRevocation(const TunnelLeaseJournalRecord& record,
                                                    const std::vector<TunnelLeaseJournalSlot>& sources) const;
    std::vector<TunnelLeaseJournalRecord> stageLegacyDedicatedRevocations() const;
    // Journal id to record; two records of one journal id must have the same revocation binding.
    static std::map<std::string, TunnelLeaseJournalRecord>
    canonicalRevocationRecords(const std::vector<TunnelLeaseJournalRecord>& records);

private:
    platform::KeychainQuery baseQuery() const;
    platform::KeychainQuery itemQuery(const TunnelLeaseJournalSlot& slot) const;
    static TunnelLeaseJournalRecord decodeItem(const Bytes& data);

    std::string service_;
    std::string accessGroup_;
};

} // namespace korvel
