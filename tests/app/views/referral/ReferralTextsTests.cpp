/*
 * Exercises the two referral text functions directly, with no view and no event loop: one takes a
 * key and a language, the other a captured exception and a language. The expected error texts are
 * read through the key lookup, so rewording a row leaves the error test valid as long as both
 * functions use the same row.
 */
#include "app/referral/ReferralTexts.h"
#include "platform/concurrency/Cancellation.h"
#include "shared/models/KorvelAPIError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvel {
namespace {

TEST(ReferralTexts, LookupByKeyInEachLanguage)
{
    // Pins the size of the table, so a field added or dropped there has to be matched here.
    EXPECT_EQ(ReferralTextTable::fieldCount, 79u);
    EXPECT_EQ(referralText("close", AppLanguage::japanese), "閉じる");
    EXPECT_EQ(referralText("close", AppLanguage::english), "Close");
    EXPECT_EQ(referralText("close", AppLanguage::simplifiedChinese), "关闭");
    EXPECT_EQ(referralText("paid", AppLanguage::english), "Paid");
    // Values without a row come back as they are; keys compare exactly.
    EXPECT_EQ(referralText("reconciled", AppLanguage::english), "reconciled");
    EXPECT_EQ(referralText("PAID", AppLanguage::english), "PAID");
    EXPECT_EQ(referralText("", AppLanguage::english), "");
}

TEST(ReferralTexts, ErrorTextOnlyForTheServiceCodesWithARow)
{
    // The parameter is deduced, so make_exception_ptr stores the error under its own type; a base
    // class parameter would slice it and every case would look alike.
    const auto text = [](auto error) {
        return referralErrorText(std::make_exception_ptr(error), AppLanguage::english);
    };
    const std::string general = referralText("error", AppLanguage::english);
    for (const char* code : {"referral_code_unavailable", "referral_link_expired", "first_purchase_already_completed",
                             "referral_code_provider_unavailable"}) {
        EXPECT_EQ(text(KorvelAPIError::requestFailed(409, code, "raw service message", std::nullopt)),
                  referralText(code, AppLanguage::english))
            << code;
    }
    EXPECT_EQ(referralErrorText(std::make_exception_ptr(
                                    KorvelAPIError::requestFailed(410, "referral_link_expired", "m", std::nullopt)),
                                AppLanguage::japanese),
              referralText("referral_link_expired", AppLanguage::japanese));
    EXPECT_EQ(text(KorvelAPIError::requestFailed(500, "http_error", "m", std::nullopt)), general);
    // Codes match by exact case too: the same 409 status with an upper-case code gets the general
    // text.
    EXPECT_EQ(text(KorvelAPIError::requestFailed(409, "REFERRAL_LINK_EXPIRED", "m", std::nullopt)), general);
    EXPECT_EQ(text(KorvelAPIError::invalidResponse()), general);
    EXPECT_EQ(text(KorvelAPIError::allEndpointsUnavailable()), general);
    EXPECT_EQ(text(std::runtime_error("network down")), general);
    EXPECT_EQ(text(CancellationError()), general);
    EXPECT_EQ(text(DecodingError(DecodingError::Case::keyNotFound, "rewards", "missing")), general);
    // A null pointer holds nothing to rethrow, so it has to be answered before any rethrow.
    EXPECT_EQ(referralErrorText(nullptr, AppLanguage::english), general);
}

} // namespace
} // namespace korvel
