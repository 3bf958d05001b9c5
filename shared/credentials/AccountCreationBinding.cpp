/*
 * Draws, checks and serialises the identity of a new account. make() normalises the email, fills
 * the identifiers from the random source and passes the result through isValid(), so a binding it
 * returns meets every rule there. decode() rebuilds a binding from stored values without drawing
 * anything new.
 */
#include "shared/credentials/AccountCreationBinding.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "platform/types/UUID.h"
#include "shared/models/KorvelAPIError.h"

namespace korvel {

namespace {

std::string randomSymbols(std::size_t count)
{
    Bytes bytes;
    // Both the return code and the length are checked, so a short result never yields a shorter
    // identifier.
    if (crypto::randomBytes(count, bytes) != 0 || bytes.size() != count)
        throw KorvelAPIError::invalidResponse();
    std::string out;
    out.reserve(count);
    // The alphabet has 32 symbols, so the low five bits always give a valid index and each symbol
    // is equally likely. For example, byte 0x25 gives index 5, the symbol 7.
    for (auto b : bytes)
        out.push_back(AccountCreationBinding::creationAlphabet[b & 0x1F]);
    return out;
}

} // namespace

AccountCreationBinding AccountCreationBinding::make(std::string_view localeCode,
                                                    const std::optional<std::string>& recoveryEmail)
{
    std::optional<std::string> email;
    // Must happen before isValid(), which rejects upper case and surrounding blanks. An email of
    // blanks only becomes an empty text that still counts as present, so make() throws.
    if (recoveryEmail)
        email = text::lowercased(text::trimmingWhitespaceAndNewlines(*recoveryEmail));
    AccountCreationBinding binding;
    binding.accountId = "kvl_" + randomSymbols(20);
    binding.appStoreAccountToken = UUID::random().lowercaseString();
    binding.accountAccessToken = "kv_" + randomSymbols(39);
    binding.locale = std::string(localeCode);
    binding.recoveryEmail = std::move(email);
    // Also catches caller input: a locale such as "fr" ends in the same error as a bad draw.
    if (!binding.isValid())
        throw KorvelAPIError::invalidResponse();
    return binding;
}

AccountCreationBinding AccountCreationBinding::make(LocaleCode locale, const std::optional<std::string>& recoveryEmail)
{
    return make(rawValue(locale), recoveryEmail);
}

bool AccountCreationBinding::isValid() const
{
    if (!text::matchesWholeRegex(accountId, "kvl_[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{20}"))
        return false;
    if (!text::matchesWholeRegex(accountAccessToken, "kv_[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{39}"))
        return false;
    // The fixed 4 is the UUID version and [89ab] its variant. Upper-case hex fails, which is why
    // make() asks for the lower-case form.
    if (!text::matchesWholeRegex(appStoreAccountToken,
                                 "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) {
        return false;
    }
    if (locale != "zh" && locale != "en" && locale != "ja")
        return false;
    if (!recoveryEmail)
        return true;
    const std::string& email = *recoveryEmail;
    // The length limit counts graphemes, not bytes. The pattern needs exactly one @, no white
    // space, and a dot with text on both sides after the @.
    return email == text::lowercased(email) && email == text::trimmingWhitespaceAndNewlines(email) &&
           text::graphemeCount(email) <= 254 && text::matchesWholeRegex(email, "[^@\\s]+@[^@\\s]+\\.[^@\\s]+");
}

AccountCreationBinding AccountCreationBinding::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    // Checks only presence and type; the format rules apply when the caller runs isValid(). The
    // values follow the member order of the struct.
    return AccountCreationBinding{r.required<std::string>("accountId"), r.required<std::string>("appStoreAccountToken"),
                                  r.required<std::string>("accountAccessToken"), r.required<std::string>("locale"),
                                  r.optional<std::string>("recoveryEmail")};
}

JsonValue AccountCreationBinding::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("appStoreAccountToken", appStoreAccountToken)
        .set("accountAccessToken", accountAccessToken)
        .set("locale", locale)
        .setIfPresent("recoveryEmail", recoveryEmail)
        .take();
}

} // namespace korvel
