/*
 * Keeps a session's owner as a decimal uid in a system keychain item, under the service name of
 * that session's lease journal. Claiming reads before it writes, so a stored owner is never
 * replaced by another.
 */
#include "extension/provider/TunnelSessionOwner.h"

#include "shared/tunnel/DirectSystemKeychain.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <charconv>

namespace korvel {
namespace {

std::string serviceOf(const std::string& sessionId)
{
    return TunnelLeaseJournalStore::forTunnelSession(sessionId).service();
}

} // namespace

std::optional<uid_t> TunnelSessionOwner::load(const std::string& sessionId)
{
    const auto data = readDirectSystemKeychainItem(serviceOf(sessionId), account);
    if (!data)
        return std::nullopt;
    const std::string text = stringFromBytes(*data);
    uid_t owner = 0;
    // Parsing must consume the whole text: "501" gives 501, while "501x" stops early and is
    // refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), owner);
    // An item that is not a plain decimal uid belongs to nobody who could ask.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw KeychainStatusError(platform::keychainDecode);
    return owner;
}

void TunnelSessionOwner::claim(const std::string& sessionId, uid_t owner)
{
    // An unreadable item makes load throw, so it blocks the claim instead of being overwritten. A
    // repeated claim by the same owner writes nothing.
    if (const auto stored = load(sessionId)) {
        if (*stored != owner)
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
        return;
    }
    writeDirectSystemKeychainItem(bytesFromString(std::to_string(owner)), serviceOf(sessionId), account);
}

void TunnelSessionOwner::remove(const std::string& sessionId)
{
    // The account is named because the lease record shares this service.
    deleteDirectSystemKeychainItems(serviceOf(sessionId), std::string(account));
}

} // namespace korvel
