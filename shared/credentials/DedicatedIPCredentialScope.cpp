/*
 * Turns an account ID and a service environment into the digests that name a keychain item, and
 * provides the labelled SHA-256 that other credential code shares. The constructor validates both
 * inputs before hashing, so a constructed scope starts with usable digests. The account digest
 * comes first in the item name, which lets one prefix cover an account's items across
 * environments.
 */
#include "shared/credentials/DedicatedIPCredentialScope.h"

#include "shared/credentials/DedicatedIPCredentialStoreError.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "platform/url/URL.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace korvel {

namespace {

// Writes the length most significant byte first: 258 becomes 00 01 02 in the last three bytes
// after a leading 00. A size beyond 32 bits throws instead of being truncated to a wrong length.
void appendLength(crypto::Sha256& hash, std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("digest input too long");
    const auto n = static_cast<std::uint32_t>(size);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    hash.update(bytes, 4);
}

// The lengths fix where label and data end, so label "ab" with data "c" cannot hash like label "a"
// with data "bc".
std::string labelledDigest(std::string_view label, const std::uint8_t* data, std::size_t size)
{
    crypto::Sha256 hash;
    appendLength(hash, label.size());
    hash.update(label);
    appendLength(hash, size);
    // Empty data may come with a null pointer; its length of 0 has already been hashed.
    if (size > 0)
        hash.update(data, size);
    const auto digest = hash.finalize();
    return text::hexLower(Bytes(digest.begin(), digest.end()));
}

bool isAcceptableEnvironment(const std::string& environment)
{
    if (environment.empty())
        return false;
    // Mixed case is refused rather than folded, because the text is hashed as given and two
    // spellings would name two different items.
    if (text::lowercased(environment) != environment)
        return false;
    const auto url = platform::URL::parse(environment);
    if (!url)
        return false;
    const auto scheme = url->scheme();
    const auto host = url->host();
    if (!scheme || !host || host->empty())
        return false;
    if (url->user() || url->password())
        return false;
    // Paths, queries and fragments are refused for the same reason: the whole text enters the
    // scope digest.
    if (!url->percentEncodedPath().empty() || url->query() || url->fragment())
        return false;
    if (*scheme == "https")
        return true;
    // Plain http is accepted for these three loopback hosts only.
    if (*scheme == "http") {
        const auto h = text::asciiLowercased(*host);
        return h == "localhost" || h == "127.0.0.1" || h == "::1";
    }
    return false;
}

} // namespace

std::string sha256HexDigest(std::string_view label, const Bytes& data)
{
    return labelledDigest(label, data.data(), data.size());
}

std::string sha256HexDigest(std::string_view label, std::string_view data)
{
    return labelledDigest(label, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string DedicatedIPCredentialScope::accountDigestOf(const std::string& accountId)
{
    // Counts characters, not bytes: 7 are refused and 8 accepted. The constructor applies the same
    // limit and label, so this digest equals the accountDigest of each scope of the account.
    if (text::graphemeCount(accountId) < 8) {
        throw DedicatedIPCredentialStoreError(DedicatedIPCredentialStoreError::Case::invalidScope);
    }
    return sha256HexDigest(dedicatedIPDigestLabel::keychainAccount, accountId);
}

DedicatedIPCredentialScope::DedicatedIPCredentialScope(const std::string& accountId, const std::string& environment)
{
    if (text::graphemeCount(accountId) < 8 || !isAcceptableEnvironment(environment)) {
        throw DedicatedIPCredentialStoreError(DedicatedIPCredentialStoreError::Case::invalidScope);
    }
    accountDigest = sha256HexDigest(dedicatedIPDigestLabel::keychainAccount, accountId);
    std::string joined = environment;
    // The zero byte marks where the environment ends and the account ID begins.
    joined.push_back('\0');
    joined += accountId;
    digest = sha256HexDigest(dedicatedIPDigestLabel::keychainScope, joined);
}

std::string DedicatedIPCredentialScope::itemName() const
{
    return std::string(itemNamePrefix) + accountDigest + "." + digest;
}

} // namespace korvel
