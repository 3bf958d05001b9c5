/*
 * Scans the top level of a keychain folder, decodes each regular file as an item and keeps those
 * tied to a lease by service prefix or by a trace in their names or bytes.
 */
#include "tests/e2e/LeaseTraces.h"

#include "platform/keychain/FileKeychain.h"
#include "platform/text/Text.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <fstream>
#include <sstream>

namespace korvel::e2e {

namespace {

bool holdsText(const std::string& text, const std::string& part)
{
    // An empty part would be found at position 0 of every text, so a lease with an unset journalId
    // would otherwise claim every item.
    return !part.empty() && text.find(part) != std::string::npos;
}

std::string readFile(const std::filesystem::path& path)
{
    std::stringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

} // namespace

std::vector<std::string> leaseItems(const std::filesystem::path& keychain, const LeaseTraces& lease)
{
    std::vector<std::string> found;
    // directory_iterator throws on a missing folder; here that counts as no items.
    if (!std::filesystem::exists(keychain))
        return found;
    const auto privateKeyText = text::base64Encode(lease.privateKey);
    for (const auto& entry : std::filesystem::directory_iterator(keychain)) {
        if (!entry.is_regular_file())
            continue;
        const auto item = platform::FileKeychain::decodeItem(readFile(entry.path()));
        if (!item)
            continue;
        const auto& attributes = item->attributes;
        const std::string data = item->data ? std::string(item->data->begin(), item->data->end()) : std::string();
        const std::string names = attributes.service + " " + attributes.account;
        // The prefix alone is enough, so another lease's journal is listed too.
        bool belongs = text::hasPrefix(attributes.service, TunnelLeaseJournalStore::defaultService) ||
                       text::hasPrefix(attributes.service, ReviewSafeWireGuardIdentityStore::defaultService);
        for (const auto& trace : {lease.sessionId, lease.journalId, lease.clientPublicKey, privateKeyText})
            belongs = belongs || holdsText(names, trace) || holdsText(data, trace);
        // The loop above looks for the key as base64 text; this catches it stored as raw bytes.
        belongs = belongs || holdsText(data, std::string(lease.privateKey.begin(), lease.privateKey.end()));
        if (belongs)
            found.push_back(attributes.service + " / " + attributes.account);
    }
    return found;
}

// An empty list gives an empty string; otherwise each line, the last included, ends in a newline.
std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += "  " + item + "\n";
    return text;
}

} // namespace korvel::e2e
