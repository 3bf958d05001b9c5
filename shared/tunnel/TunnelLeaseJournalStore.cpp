/*
 * Keeps lease records as keychain items, one item per slot under a common service name. Every
 * operation first asks whether it runs in the tunnel host and then uses either the direct system
 * keychain helpers or the data protection keychain. Single-slot load, save and remove are the
 * base; the guarded variants add a journal id check, and the staging methods combine them to move
 * a lease into its revoke slot. Staging depends on order: the revoke copy is written and read back
 * before a source slot is cleared.
 */
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include "platform/concurrency/Clocks.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectSystemKeychain.h"

namespace korvel {

using namespace platform;
using E = TunnelLeaseJournalError;
using Slot = TunnelLeaseJournalSlot;
using Record = TunnelLeaseJournalRecord;

TunnelLeaseJournalStore::TunnelLeaseJournalStore() : service_(defaultService), accessGroup_(sharedKeychainAccessGroup)
{
}

TunnelLeaseJournalStore::TunnelLeaseJournalStore(std::string service, std::string accessGroup)
    : service_(std::move(service)), accessGroup_(std::move(accessGroup))
{
}

TunnelLeaseJournalStore TunnelLeaseJournalStore::forTunnelSession(const std::string& sessionId)
{
    return TunnelLeaseJournalStore(std::string(defaultService) + "." + crypto::sha256Hex(sessionId),
                                   sharedKeychainAccessGroup);
}

TunnelLeaseJournalStore& TunnelLeaseJournalStore::shared()
{
    static TunnelLeaseJournalStore store;
    return store;
}

// Sets no account, so it covers the items of the whole service; removeAll and pendingRevocations
// use it that way. Single-slot operations must go through itemQuery instead, or they would reach
// the other slots too.
KeychainQuery TunnelLeaseJournalStore::baseQuery() const
{
    KeychainQuery q;
    q.service = service_;
    q.accessGroup = accessGroup_;
    return q;
}

KeychainQuery TunnelLeaseJournalStore::itemQuery(const Slot& slot) const
{
    KeychainQuery q = baseQuery();
    q.account = slot.account();
    return q;
}

Record TunnelLeaseJournalStore::decodeItem(const Bytes& data)
{
    return Record::decode(parseJson(data), JsonDateStrategy::iso8601);
}

// Returns nullopt only when the item does not exist. A keychain failure, undecodable data or
// another version throws, so a caller cannot mistake an unreadable lease for an empty slot.
std::optional<Record> TunnelLeaseJournalStore::load(const Slot& slot) const
{
    Record record;
    if (runsInTunnelHost()) {
        auto data = readDirectSystemKeychainItem(service_, slot.account());
        if (!data)
            return std::nullopt;
        record = decodeItem(*data);
    } else {
        Bytes data;
        KeychainStatus status = KeychainStores::dataProtection().copyData(itemQuery(slot), data);
        if (status == keychainItemNotFound)
            return std::nullopt;
        if (status != keychainSuccess)
            throw E::keychain(status);
        try {
            record = decodeItem(data);
        } catch (const DecodingError&) {
            throw E(E::Case::encoding);
        }
    }
    if (record.version != 1)
        throw E(E::Case::invalidRecord);
    return record;
}

void TunnelLeaseJournalStore::save(const Record& record, const Slot& slot) const
{
    if (record.version != 1)
        throw E(E::Case::invalidRecord);
    if (runsInTunnelHost()) {
        writeDirectSystemKeychainItem(record.keychainData(), service_, slot.account());
        return;
    }
    Bytes data;
    try {
        data = record.keychainData();
    } catch (const EncodingError&) {
        throw E(E::Case::encoding);
    }
    Keychain& keychain = KeychainStores::dataProtection();
    KeychainUpdate update;
    update.data = data;
    // Readable once the device has been unlocked after a restart, and not carried over to another
    // device. It is set on update as well as on add, so a replaced item ends up with the same
    // protection as a new one.
    update.accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    // Updating first replaces an existing item in place, with no moment at which the slot is
    // empty; add runs only when there was nothing to update.
    KeychainStatus status = keychain.update(itemQuery(slot), update);
    if (status == keychainItemNotFound) {
        KeychainItemAttributes attributes;
        attributes.service = service_;
        attributes.account = slot.account();
        attributes.accessGroup = accessGroup_;
        attributes.accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
        attributes.synchronizable = false;
        status = keychain.add(attributes, data);
    }
    if (status != keychainSuccess)
        throw E::keychain(status);

    // Success is reported only after the item has been loaded again and its encoding matches the
    // bytes sent, so a write that left different content surfaces as a verification error.
    auto stored = load(slot);
    if (!stored)
        throw E(E::Case::verification);
    Bytes storedData;
    try {
        storedData = stored->keychainData();
    } catch (const EncodingError&) {
        throw E(E::Case::verification);
    }
    if (storedData != data)
        throw E(E::Case::verification);
}

void TunnelLeaseJournalStore::save(const Record& record, const Slot& slot, const std::string& replacingJournalId) const
{
    auto stored = load(slot);
    // An empty slot counts as a conflict too, so a late writer cannot bring back a record that has
    // been removed in the meantime.
    if (!stored || stored->journalId != replacingJournalId)
        throw E(E::Case::recordConflict);
    save(record, slot);
}

void TunnelLeaseJournalStore::remove(const Slot& slot) const
{
    if (runsInTunnelHost()) {
        deleteDirectSystemKeychainItems(service_, slot.account());
        return;
    }
    KeychainStatus status = KeychainStores::dataProtection().remove(itemQuery(slot));
    // A missing item is fine, which makes removal repeatable. The load afterwards confirms that
    // the slot is really empty.
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw E::keychain(status);
    if (load(slot))
        throw E(E::Case::verification);
}

void TunnelLeaseJournalStore::remove(const Slot& slot, const std::string& expectedJournalId) const
{
    auto stored = load(slot);
    if (!stored)
        return;
    if (stored->journalId != expectedJournalId)
        throw E(E::Case::recordConflict);
    remove(slot);
}

void TunnelLeaseJournalStore::removeAll() const
{
    if (runsInTunnelHost()) {
        deleteDirectSystemKeychainItems(service_, std::nullopt);
        return;
    }
    KeychainStatus status = KeychainStores::dataProtection().remove(baseQuery());
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw E::keychain(status);
}

// Collects the revoke slots and skips the fixed ones by account prefix. One undecodable record, or
// one in another phase, makes the whole call throw instead of quietly dropping a lease that still
// awaits revocation.
std::vector<Record> TunnelLeaseJournalStore::pendingRevocations() const
{
    std::vector<Record> result;
    auto accept = [&](const Bytes& data) {
        Record record = decodeItem(data); // the decoder's own error passes
        if (record.version != 1 || record.phase != TunnelLeaseJournalPhase::pendingRevoke) {
            throw E(E::Case::invalidRecord);
        }
        result.push_back(std::move(record));
    };
    if (runsInTunnelHost()) {
        for (const auto& account : directSystemKeychainAccounts(service_)) {
            if (!text::hasPrefix(account, "revoke-"))
                continue;
            auto data = readDirectSystemKeychainItem(service_, account);
            // Accounts are listed first and read one by one, so an item removed in between is
            // skipped.
            if (!data)
                continue;
            accept(*data);
        }
        return result;
    }
    std::vector<KeychainItem> items;
    KeychainStatus status = KeychainStores::dataProtection().copyAll(baseQuery(), true, items);
    if (status == keychainItemNotFound)
        return result;
    if (status != keychainSuccess)
        throw E::keychain(status);
    for (const auto& item : items) {
        if (!text::hasPrefix(item.attributes.account, "revoke-"))
            continue;
        if (!item.data)
            continue;
        accept(*item.data);
    }
    return result;
}

// The slots are read one after another, and an error from any of them leaves the caller without a
// snapshot.
TunnelLeaseJournalSnapshot TunnelLeaseJournalStore::accountLifecycleSnapshot() const
{
    TunnelLeaseJournalSnapshot snapshot;
    snapshot.issuance = load(Slot::issuance());
    snapshot.active = load(Slot::active());
    snapshot.failed = load(Slot::failed());
    snapshot.pendingRevocations = pendingRevocations();
    return snapshot;
}

// Works in the order check, write, read back, clear. If it stops after the write, the lease exists
// in both places, and a second call finds matching records, writes the revoke slot again and
// clears what is left. Conflicts found before the save leave the journal untouched.
Record TunnelLeaseJournalStore::stagePendingRevocation(const Record& record, const std::vector<Slot>& sources) const
{
    if (!record.isCompleteRevocationBinding() || !record.tunnelSessionId)
        throw E(E::Case::invalidRecord);
    // All sources are checked before the first keychain access. The issuance slot is not accepted
    // as a source; it is handled near the end under a looser comparison.
    for (const auto& source : sources) {
        if (source.kind() != Slot::Kind::active && source.kind() != Slot::Kind::failed) {
            throw E(E::Case::invalidRecord);
        }
    }

    // Picks the newest copy among the argument, the sources and an existing revoke record. With
    // updatedAt 100 for the argument, 140 in the active slot and 120 in the revoke slot, the
    // active copy wins; on a tie the earlier candidate stays.
    Record candidate = record;
    for (const auto& source : sources) {
        auto stored = load(source);
        if (!stored)
            continue;
        if (stored->journalId != record.journalId || !stored->hasSameRevocationBinding(record)) {
            throw E(E::Case::recordConflict);
        }
        if (stored->updatedAt > candidate.updatedAt)
            candidate = *stored;
    }

    Slot target = Slot::pendingRevoke(*record.tunnelSessionId);
    if (auto pending = load(target)) {
        // A revoke slot that holds a different binding is a conflict and is not overwritten, since
        // that would drop the data needed to revoke the other lease.
        if (pending->phase != TunnelLeaseJournalPhase::pendingRevoke || !pending->isCompleteRevocationBinding() ||
            !pending->hasSameRevocationBinding(candidate)) {
            throw E(E::Case::recordConflict);
        }
        if (pending->updatedAt > candidate.updatedAt)
            candidate = *pending;
    }

    Record staged = candidate;
    staged.phase = TunnelLeaseJournalPhase::pendingRevoke;
    staged.updatedAt = Clocks::shared().wallNow();
    save(staged, target);
    // In the tunnel host, save returns before its own comparison, so this load is the check that
    // both environments share before anything is deleted.
    if (auto written = load(target); !written || !written->hasSameRevocationBinding(staged)) {
        throw E(E::Case::verification);
    }

    // Sources are loaded again because they may have changed since the first pass. The guarded
    // remove compares only the journal id, so the full binding has to be compared here.
    for (const auto& source : sources) {
        auto stored = load(source);
        if (stored) {
            if (stored->journalId != record.journalId || !stored->hasSameRevocationBinding(staged)) {
                throw E(E::Case::recordConflict);
            }
        }
        remove(source, record.journalId);
    }

    // An issuance record of another journal id belongs to a different request and stays. One with
    // the same id must share the lineage; the full binding would be too strict, as it may lack
    // session fields.
    if (auto issuance = load(Slot::issuance()); issuance && issuance->journalId == staged.journalId) {
        if (!issuance->hasSameIssuanceLineage(staged))
            throw E(E::Case::recordConflict);
        remove(Slot::issuance(), staged.journalId);
    }

    auto final = load(target);
    if (!final || !final->hasSameRevocationBinding(staged))
        throw E(E::Case::verification);
    return *final;
}

// Moves dedicated leases without a commitment from the active and failed slots into revoke slots.
// The result is read from the revoke slots afterwards, so it also includes such records staged by
// earlier calls.
std::vector<Record> TunnelLeaseJournalStore::stageLegacyDedicatedRevocations() const
{
    const std::pair<Slot, TunnelLeaseJournalPhase> pairs[] = {
        {Slot::active(), TunnelLeaseJournalPhase::active},
        {Slot::failed(), TunnelLeaseJournalPhase::failed},
    };
    for (const auto& [slot, phase] : pairs) {
        auto stored = load(slot);
        if (!stored || !stored->requiresLegacyDedicatedCredentialRetirement())
            continue;
        // The stored phase must agree with the slot it was found in; a mismatch stops the call
        // before this record is moved.
        if (stored->phase != phase || !stored->isCompleteRevocationBinding())
            throw E(E::Case::invalidRecord);
        stagePendingRevocation(*stored, {slot});
    }
    std::vector<Record> kept;
    for (auto& record : pendingRevocations()) {
        if (!record.requiresLegacyDedicatedCredentialRetirement())
            continue;
        if (!record.isCompleteRevocationBinding())
            throw E(E::Case::invalidRecord);
        kept.push_back(std::move(record));
    }
    return kept;
}

std::map<std::string, Record> TunnelLeaseJournalStore::canonicalRevocationRecords(const std::vector<Record>& records)
{
    std::map<std::string, Record> result;
    for (const auto& record : records) {
        if (!record.isCompleteRevocationBinding())
            throw E(E::Case::invalidRecord);
        auto it = result.find(record.journalId);
        if (it != result.end()) {
            if (!it->second.hasSameRevocationBinding(record))
                throw E(E::Case::recordConflict);
            // The first record of a journal id is kept and later matching ones are dropped, even
            // if newer: two copies of one lease plus another lease give two entries.
            continue;
        }
        result.emplace(record.journalId, record);
    }
    return result;
}

} // namespace korvel
