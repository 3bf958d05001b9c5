#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/APICallInputs.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class AccountSwitchTunnelJournalSlot { active, failed, pendingRevoke };

std::string rawValue(AccountSwitchTunnelJournalSlot slot);
std::optional<AccountSwitchTunnelJournalSlot> accountSwitchTunnelJournalSlotFromRawValue(std::string_view text);

// A lease journal record of the previous account and the slot it came from. Inside the credential bundle its
// dates are seconds since 2001.
struct AccountSwitchTunnelJournalBinding {
    AccountSwitchTunnelJournalSlot slot = AccountSwitchTunnelJournalSlot::active;
    TunnelLeaseJournalRecord record;

    static AccountSwitchTunnelJournalBinding
    decode(const JsonValue& value, JsonDateStrategy dates = JsonDateStrategy::secondsSinceReferenceDate);
    JsonValue encode(JsonDateStrategy dates = JsonDateStrategy::secondsSinceReferenceDate) const;
    bool operator==(const AccountSwitchTunnelJournalBinding&) const = default;
};

// What the previous account's tunnel still needs when an account switch is finished.
struct AccountSwitchTunnelCleanup {
    std::optional<TunnelRevocationInput> revocation;
    std::optional<std::string> clientPublicKeyBase64;
    std::optional<std::vector<AccountSwitchTunnelJournalBinding>> journalBindings;
    std::optional<TunnelIssuanceCancellationBinding> issuanceCancellation;

    // No revocation, no key, an empty list of journal bindings, no issuance cancellation.
    static AccountSwitchTunnelCleanup empty();
    // The order in which the bindings are carried out: by the record's journal id, then by the slot ("active",
    // "failed", "pendingRevoke"). Neither equality nor the stored form sorts them.
    static std::vector<AccountSwitchTunnelJournalBinding>
    canonicallyOrdered(std::vector<AccountSwitchTunnelJournalBinding> bindings);

    static AccountSwitchTunnelCleanup decode(const JsonValue& value,
                                             JsonDateStrategy dates = JsonDateStrategy::secondsSinceReferenceDate);
    JsonValue encode(JsonDateStrategy dates = JsonDateStrategy::secondsSinceReferenceDate) const;
    bool operator==(const AccountSwitchTunnelCleanup&) const = default;
};

} // namespace korvel
