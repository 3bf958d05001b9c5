/*
 * Makes, checks and digests the pair of device secrets. Random bytes come from a process-wide
 * source that can be replaced, become base64url text, and pass through checked() before generate()
 * hands them out. The commitments hash the decoded secrets under separate labels, and the
 * revocation id is derived from both commitments plus the purpose. The same pair and purpose
 * therefore give the same id on every call.
 */
#include "shared/credentials/DedicatedIPCredentialPair.h"

#include "shared/credentials/DedicatedIPCredentialScope.h"
#include "shared/credentials/DedicatedIPCredentialStoreError.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <mutex>

namespace korvel {

namespace {

// Guards secretSourceOverride, which setSecretSource may swap while another thread draws bytes.
std::mutex secretSourceMutex;
DedicatedIPCredentialPair::SecretSource secretSourceOverride;

std::int32_t drawSecretBytes(std::size_t count, Bytes& out)
{
    // The function is copied under the lock and called after the lock is released, so a source may
    // itself call setSecretSource without deadlocking.
    DedicatedIPCredentialPair::SecretSource source;
    {
        std::lock_guard lock(secretSourceMutex);
        source = secretSourceOverride;
    }
    if (source)
        return source(count, out);
    return crypto::randomBytes(count, out);
}

// The secret's 32 bytes; a text that does not decode stands for its own UTF-8 bytes.
Bytes secretBytes(const std::string& secret)
{
    if (auto bytes = text::base64UrlDecode(secret))
        return *bytes;
    return bytesFromString(secret);
}

DedicatedIPCredentialStoreError invalidPairBundle()
{
    return DedicatedIPCredentialStoreError(DedicatedIPCredentialStoreError::Case::invalidBundle);
}

} // namespace

void DedicatedIPCredentialPair::setSecretSource(SecretSource source)
{
    std::lock_guard lock(secretSourceMutex);
    secretSourceOverride = std::move(source);
}

std::string DedicatedIPCredentialPair::canonicalRandomSecret()
{
    Bytes bytes;
    const std::int32_t status = drawSecretBytes(32, bytes);
    if (status != 0)
        throw DedicatedIPCredentialStoreError::randomGeneration(status);
    // A source can answer 0 and still fill the wrong number of bytes; that case is reported with
    // status -1.
    if (bytes.size() != 32)
        throw DedicatedIPCredentialStoreError::randomGeneration(-1);
    return text::base64UrlEncode(bytes);
}

bool DedicatedIPCredentialPair::isCanonicalRandomSecret(std::string_view text)
{
    // "[A-Za-z0-9_-]{43}": the unpadded base64url of 32 bytes.
    const auto isUrlAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    // 43 characters carry 258 bits, two more than 32 bytes need. The length and alphabet tests
    // alone would accept several spellings of one secret.
    if (text.size() != 43 || !std::all_of(text.begin(), text.end(), isUrlAlphabet))
        return false;
    const auto bytes = text::base64UrlDecode(text);
    if (!bytes || bytes->size() != 32)
        return false;
    // Encoding again writes the two spare bits as zero, so a text whose last character sets them
    // differs here and is refused.
    return text::base64UrlEncode(*bytes) == text;
}

DedicatedIPCredentialPair DedicatedIPCredentialPair::generate()
{
    std::string credential = canonicalRandomSecret();
    std::string licenseSecret = canonicalRandomSecret();
    // Equal secrets would make checked() throw, so the second is redrawn until it differs. A
    // replacement source has to vary its bytes between calls for this loop to end.
    while (licenseSecret == credential)
        licenseSecret = canonicalRandomSecret();
    return checked(std::move(credential), std::move(licenseSecret));
}

DedicatedIPCredentialPair DedicatedIPCredentialPair::checked(std::string credential, std::string licenseSecret)
{
    if (!isCanonicalRandomSecret(credential) || !isCanonicalRandomSecret(licenseSecret) ||
        credential == licenseSecret) {
        throw invalidPairBundle();
    }
    return DedicatedIPCredentialPair{std::move(credential), std::move(licenseSecret)};
}

std::string DedicatedIPCredentialPair::credentialCommitment() const
{
    // Hashes the decoded bytes, not the 43-character text.
    return sha256HexDigest(dedicatedIPDigestLabel::credentialCommitment, secretBytes(credential));
}

std::string DedicatedIPCredentialPair::licenseCommitment() const
{
    return sha256HexDigest(dedicatedIPDigestLabel::licenseCommitment, secretBytes(licenseSecret));
}

std::string DedicatedIPCredentialPair::runtimeRevocationOperationId(DedicatedIPCredentialOperationPurpose purpose) const
{
    // Refused before any hashing, because an authorize operation has no runtime revocation to
    // name.
    if (purpose == DedicatedIPCredentialOperationPurpose::authorize)
        throw invalidPairBundle();
    const std::string license = licenseCommitment();
    const std::string credentialDigest = credentialCommitment();
    // The exact bytes of this document decide the id: key order, the absence of spaces and the
    // purpose text must all stay as they are. The commitments are lowercase hexadecimal, so they
    // need no JSON escaping.
    const std::string document = "{\"credentialCommitment\":\"" + credentialDigest + "\",\"licenseCommitment\":\"" +
                                 license + "\",\"purpose\":\"" + std::string(rawValue(purpose)) + "\"}";
    const std::string digest = sha256HexDigest(dedicatedIPDigestLabel::runtimeRevocationOperation, document);
    // The first 32 of the 64 digest characters give the 16 UUID bytes. Byte 6 then gets version 8
    // in its high nibble and byte 8 the variant bits 10 at its top: 0x3C becomes 0x8C, and 0xFF
    // becomes 0xBF.
    auto bytes = text::hexDecode(std::string_view(digest).substr(0, 32));
    if (!bytes || bytes->size() != 16)
        throw invalidPairBundle();
    (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x80);
    (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    const std::string hex = text::hexLower(*bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

DedicatedIPCredentialPair DedicatedIPCredentialPair::decode(const JsonValue& v)
{
    JsonObjectReader r(v);
    // Takes both texts as they stand; checked() is the construction that tests their form.
    return DedicatedIPCredentialPair{r.required<std::string>("credential"), r.required<std::string>("licenseSecret")};
}

JsonValue DedicatedIPCredentialPair::encode() const
{
    return JsonObjectWriter().set("credential", credential).set("licenseSecret", licenseSecret).take();
}

} // namespace korvel
