/*
 * Checks and serialises the refund request that may accompany an account deletion. Both validity
 * checks share one base rule and differ only in how many references they allow. decode() accepts
 * any parseable URL and any texts, so a decoded action still has to pass one of those checks.
 */
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"

#include "platform/text/Text.h"

namespace korvel {

const char* const AccountDeletionAppStoreRefundAction::reportAProblemURLString = "https://reportaproblem.apple.com";

bool AccountDeletionAppStoreRefundAction::passesBaseRule() const
{
    if (provider != "app_store" || action != "request_refund")
        return false;
    // The whole text is compared, so an added path or query makes the action invalid.
    if (url.absoluteString() != reportAProblemURLString)
        return false;
    if (receiptReferences.empty())
        return false;
    for (const auto& reference : receiptReferences) {
        // The entire reference must match: the prefix and exactly 64 lower-case hex digits. A
        // single bad reference rejects the action.
        if (!text::matchesWholeRegex(reference, "dip-refund:[a-f0-9]{64}"))
            return false;
    }
    return true;
}

bool AccountDeletionAppStoreRefundAction::isValid() const
{
    return passesBaseRule() && receiptReferences.size() <= 64;
}

bool AccountDeletionAppStoreRefundAction::isValidProviderResponse() const
{
    // Stricter than isValid(): 40 references may be stored after merging, but not arrive in one
    // reply.
    return passesBaseRule() && receiptReferences.size() <= 16;
}

AccountDeletionAppStoreRefundAction AccountDeletionAppStoreRefundAction::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    AccountDeletionAppStoreRefundAction result;
    result.provider = r.required<std::string>("provider");
    result.action = r.required<std::string>("action");
    std::string urlText = r.required<std::string>("url");
    // A text that does not parse is reported as corrupt data under the key "url", in the same
    // error type as the other members.
    auto url = platform::URL::parse(urlText);
    if (!url)
        throw DecodingError(DecodingError::Case::dataCorrupted, "url", "Invalid URL string.");
    result.url = *url;
    result.receiptReferences = r.required<std::vector<std::string>>("receiptReferences");
    return result;
}

JsonValue AccountDeletionAppStoreRefundAction::encode() const
{
    return JsonObjectWriter()
        .set("provider", provider)
        .set("action", action)
        .set("url", url.absoluteString())
        .set("receiptReferences", receiptReferences)
        .take();
}

} // namespace korvel
