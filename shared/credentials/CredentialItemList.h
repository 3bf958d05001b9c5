#pragma once

// Every item the application and the tunnel host keep in the credential store (KorvelCredentialStore, service
// "com.korvel.vpn.credentials"), in one list, with what erases it. The names never change, since stored items
// hold them. The lease journal, the WireGuard identity and the dedicated-address credentials are stores of their
// own (their services are in their headers); the seven per-key credentials of earlier versions are listed by
// credentialrestore::legacyCredentialKeys(). A new item gets an entry here first.
namespace korvel::credentialitems {

enum class ErasedBy {
    never,           // kept across every account change (a later write replaces it)
    accountSwitch,   // removed when another account takes over this machine
    accountDeletion, // removed by the local reset after the account is deleted
    migration,       // removed once the migration it marks has finished
};

struct CredentialItem {
    const char* name;
    ErasedBy erasedBy;
};

// The account's credential bundle; a switch or a deletion writes the next account's in its place, and a damaged
// one is set aside.
inline constexpr CredentialItem accountCredentialBundle{"korvelvpn.accountCredentialBundle.v1", ErasedBy::never};
// The trusted Wi-Fi names (an earlier build kept them in the preferences under the same name).
inline constexpr CredentialItem trustedWiFiNames{"korvelvpn.trustedWiFiNames", ErasedBy::accountDeletion};
// The support requests' idempotency journals.
inline constexpr CredentialItem supportCreateJournal{"korvelvpn.supportRequest.create.v1", ErasedBy::accountSwitch};
inline constexpr CredentialItem supportReplyJournal{"korvelvpn.supportRequest.reply.v1", ErasedBy::accountSwitch};
// What a deleted account's purchase refund still needs; it outlives the account it belongs to.
inline constexpr CredentialItem accountDeletionRefundAction{"korvelvpn.accountDeletionRefundAction.v1",
                                                            ErasedBy::never};
// The clean-up of the legacy per-key credentials: pending until verified, then verified for good.
inline constexpr CredentialItem legacyCleanupPending{"korvelvpn.legacyCredentialCleanupPending.v1",
                                                     ErasedBy::migration};
inline constexpr CredentialItem legacyCleanupVerified{"korvelvpn.legacyCredentialCleanupVerified.v1", ErasedBy::never};
// The tunnel host's last stop reason, in its own store ("…direct-system").
inline constexpr CredentialItem lastStopReason{"tunnel.lifecycle.lastStopReason.v1", ErasedBy::never};

} // namespace korvel::credentialitems
