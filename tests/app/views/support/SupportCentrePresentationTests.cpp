// The support centre's texts: the service-status summary, the service-credit line, the refund and privacy rows.
#include "app/copy/AppCopy.h"
#include "app/views/support/SupportCenterPresentation.h"
#include "app/views/support/SupportServiceStatusView.h"
#include "tests/app/views/support/SupportCentreTestSupport.h"

namespace korvel::testing {
namespace {

using Credit = ServiceCreditPublicStatus;
using Refund = RefundPublicStatus;

// Checks the texts that SupportCenterPresentation and SupportServiceStatusView derive from a
// service status and an optional document. Each test shapes a status, passes it through
// presentation(), which stores it in the backend double and builds a new presentation from
// backend->inputs(), and then compares the text. Ends of credit periods are set relative to now()
// and judged against now() again, so both must come from the same test clock. Most expectations
// name AppCopy fields, while a few are literals that pin the wording itself.
class SupportCentrePresentationTest : public SupportCentreTest {
protected:
    // Reads the test's wall clock, not the system's, so an offset of one second does not run out
    // while a case is evaluated.
    Date now() const { return clocks().wallNow(); }

    // Overwrites both backend values on each call: leaving out the document clears the one from an
    // earlier call. The presentation is built afterwards, so a status changed later needs another
    // call.
    SupportCenterPresentation presentation(std::optional<AccountServiceStatus> status,
                                           std::optional<CustomerExperience> document = std::nullopt)
    {
        backend->values.serviceStatus = std::move(status);
        backend->values.clientExperience = std::move(document);
        return SupportCenterPresentation::make(backend->inputs());
    }
};

// One status and the summary it must give; the name appears only in failure messages.
struct SummaryCase {
    const char* name;
    Credit credit;
    // Offset from now(): negative is past, 0 is this very moment, and nullopt leaves the period
    // without an end.
    std::optional<double> endsInSeconds;
    // nullopt leaves the number out of the text, whereas 0 is a value and prints as 0h.
    std::optional<std::int64_t> hours;
    bool available;
    Refund refund;
    std::string expected;
};

// The order under test: no status, then applied credit, then the refund, then all good. Applied
// credit splits again: an end at or before now reads as expired and hides the hours, otherwise the
// hours follow if present. For example, applied credit ending in 86400 seconds with 3 hours gives
// the applied text plus " 3h", even while a refund is processing.
TEST_F(SupportCentrePresentationTest, ServiceStatusSummaryTakesTheFirstRowThatHolds)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    const std::string applied(en.serviceCreditApplied);
    // The rows go from the strongest rule to the weakest, with boundary values beside each. A past
    // end counts only for applied credit, so the row with credit none, an end at -60 and a
    // requested refund falls through to the refund text.
    const std::vector<SummaryCase> cases{
        {"ended an hour ago, hours hidden", Credit::applied, -3600, 48, false, Refund::none,
         std::string(en.serviceCreditExpired)},
        {"ends exactly now counts as ended", Credit::applied, 0, 48, false, Refund::none,
         std::string(en.serviceCreditExpired)},
        {"ends tomorrow", Credit::applied, 86400, 48, false, Refund::none, applied + " 48h"},
        {"one second left", Credit::applied, 1, 12, false, Refund::none, applied + " 12h"},
        {"no end and no hours", Credit::applied, std::nullopt, std::nullopt, false, Refund::none, applied},
        {"zero hours", Credit::applied, std::nullopt, 0, false, Refund::none, applied + " 0h"},
        {"negative hours", Credit::applied, std::nullopt, -5, false, Refund::none, applied + " -5h"},
        {"credit wins over a refund", Credit::applied, 86400, 3, false, Refund::processing, applied + " 3h"},
        {"all good", Credit::none, std::nullopt, std::nullopt, false, Refund::none, std::string(en.serviceAllGood)},
        {"all good although credit is available", Credit::none, std::nullopt, std::nullopt, true, Refund::none,
         std::string(en.serviceAllGood)},
        {"a past end without applied credit", Credit::none, -60, 4, false, Refund::requested,
         std::string(en.serviceRefundRequested)},
        {"processing", Credit::none, std::nullopt, std::nullopt, false, Refund::processing,
         std::string(en.serviceRefundProcessing)},
        {"approved", Credit::none, std::nullopt, std::nullopt, false, Refund::approved,
         std::string(en.serviceRefundApproved)},
        {"rejected", Credit::none, std::nullopt, std::nullopt, false, Refund::rejected,
         std::string(en.serviceRefundRejected)},
        {"completed", Credit::none, std::nullopt, std::nullopt, false, Refund::completed,
         std::string(en.serviceRefundCompleted)},
    };
    for (const auto& c : cases) {
        // A fresh status for each case, so no end or hours carry over from the row before.
        auto status = serviceStatus(c.refund, c.credit);
        status.serviceCredit.available = c.available;
        status.serviceCredit.hours = c.hours;
        if (c.endsInSeconds)
            status.serviceCredit.currentPeriodEndsAt = now().addingSeconds(*c.endsInSeconds);
        // The clock is read again here. The row with one second left holds only while this reading
        // is before the end set above.
        EXPECT_EQ(presentation(status).serviceStatusSummary(now()), c.expected) << c.name;
    }
    // No status at all, whatever the document says.
    EXPECT_EQ(presentation(std::nullopt, experience(false)).serviceStatusSummary(now()), en.serviceStatusUnavailable);
}

// Unlike the summary, this line looks at the credit alone. It reports available credit, which the
// summary passes over as all good, and it ignores the refund.
TEST_F(SupportCentrePresentationTest, ServiceCreditLineNamesAvailabilityWhereTheSummaryDoesNot)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    EXPECT_EQ(presentation(std::nullopt).serviceCreditSummary(now()), en.serviceStatusUnavailable);
    // A rejected refund would change the summary, but here it still reads as all good.
    auto status = serviceStatus(Refund::rejected);
    EXPECT_EQ(presentation(status).serviceCreditSummary(now()), en.serviceAllGood);
    status.serviceCredit.available = true;
    // A past end on a credit that is not applied changes nothing.
    status.serviceCredit.currentPeriodEndsAt = now().addingSeconds(-1);
    EXPECT_EQ(presentation(status).serviceCreditSummary(now()), en.serviceCreditAvailable);
    // The end set one second in the past now takes effect, because the credit is applied.
    // Availability is still true, so this also shows that applied credit comes before available
    // credit.
    status.serviceCredit.status = Credit::applied;
    EXPECT_EQ(presentation(status).serviceCreditSummary(now()), en.serviceCreditExpired);
    // Moving the end from -1 to +1 second turns expired back into applied, and the 7 hours are
    // appended.
    status.serviceCredit.currentPeriodEndsAt = now().addingSeconds(1);
    status.serviceCredit.hours = 7;
    EXPECT_EQ(presentation(status).serviceCreditSummary(now()), std::string(en.serviceCreditApplied) + " 7h");
    // With neither end nor hours the bare text remains, without a trailing space.
    status.serviceCredit.currentPeriodEndsAt.reset();
    status.serviceCredit.hours.reset();
    EXPECT_EQ(presentation(status).serviceCreditSummary(now()), en.serviceCreditApplied);
}

// The texts are written out here, so a presentation that read another language (or another field) fails.
TEST_F(SupportCentrePresentationTest, TextsFollowTheLanguageAndHoursKeepOneForm)
{
    struct Row {
        AppLanguage language;
        std::string title;
        std::string summary;
        std::string privacy;
    };
    const Row rows[] = {
        {AppLanguage::simplifiedChinese, "需要帮助？", "已补回可用时长 1234h", "不记录浏览活动 \u00B7 不保存 DNS 查询"},
        {AppLanguage::english, "How can we help?", "Service time added 1234h",
         "No activity logs \u00B7 No DNS query logs"},
        {AppLanguage::japanese, "お困りですか？", "利用時間を補填済み 1234h",
         "閲覧アクティビティを記録しない \u00B7 DNS 問い合わせを保存しない"},
    };
    auto status = serviceStatus(Refund::none, Credit::applied);
    // Four digits, so a locale that groups thousands would show as 1,234 and fail.
    status.serviceCredit.hours = 1234;
    for (const auto& row : rows) {
        // The language is switched before the presentation is built, because the texts are read
        // from the copy it carries.
        useLanguage(row.language);
        const auto made = presentation(status);
        EXPECT_EQ(made.copy.supportTitle, row.title);
        // No grouping, ASCII digits and the letter h after one space in every language.
        EXPECT_EQ(made.serviceStatusSummary(now()), row.summary);
        EXPECT_EQ(SupportServiceStatusView::privacyText(made.copy), row.privacy);
    }
}

// The refund row always states the refund, so none has a text of its own here where the summary
// would say all good. The privacy row depends on the document's no-log evidence and not on the
// account's status.
TEST_F(SupportCentrePresentationTest, RefundRowAndPrivacyRowOfTheServiceStatusPage)
{
    const AppCopy& en = AppCopy::forLanguage(AppLanguage::english);
    EXPECT_EQ(SupportServiceStatusView::refundText(presentation(std::nullopt)), en.serviceStatusUnavailable);
    const std::vector<std::pair<Refund, std::string_view>> refunds{
        {Refund::none, en.refundNoRequest},
        {Refund::requested, en.serviceRefundRequested},
        {Refund::processing, en.serviceRefundProcessing},
        {Refund::approved, en.serviceRefundApproved},
        {Refund::rejected, en.serviceRefundRejected},
        {Refund::completed, en.serviceRefundCompleted},
    };
    // Each refund status is paired with the same source and update time, so a text that mentioned
    // either would differ from the plain copy.
    for (const auto& [refund, text] : refunds) {
        auto status = serviceStatus(refund);
        // The source and the update time show nowhere.
        status.refund.source = RefundSource::appStore;
        status.refund.updatedAt = now();
        EXPECT_EQ(SupportServiceStatusView::refundText(presentation(status)), text) << rawValue(refund);
    }
    // The table above compares copy with copy; this literal pins the wording, which avoids a bare
    // rejection.
    EXPECT_EQ(en.serviceRefundRejected, "Needs follow-up");

    // The three ways to hide the row: no document, a document without claim evidence, and no-log
    // evidence that is blocked.
    EXPECT_FALSE(SupportServiceStatusView::showsPrivacyRow(presentation(serviceStatus())));
    EXPECT_FALSE(SupportServiceStatusView::showsPrivacyRow(presentation(serviceStatus(), experience(std::nullopt))));
    EXPECT_FALSE(SupportServiceStatusView::showsPrivacyRow(presentation(serviceStatus(), experience(true))));
    // The other evidence items never matter; neither do the item's state and label.
    auto document = experience(false);
    // Starts from unblocked no-log evidence, then changes everything around that one flag. The row
    // must still show, even with an empty public label.
    document.claimEvidence->restrictedNetwork.releaseBlocked = true;
    document.claimEvidence->noLogPosture.state = CustomerClaimEvidenceState::limitedUntilVerified;
    document.claimEvidence->noLogPosture.publicLabel.clear();
    // Passing no status as well shows that the row appears without an account status.
    EXPECT_TRUE(SupportServiceStatusView::showsPrivacyRow(presentation(std::nullopt, document)));
    EXPECT_EQ(SupportServiceStatusView::privacyText(en), "No activity logs \u00B7 No DNS query logs");
}

} // namespace
} // namespace korvel::testing
