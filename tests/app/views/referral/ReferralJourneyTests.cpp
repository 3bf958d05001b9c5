/*
 * Drives the referral screen as a person would, by clicks, typed text and pastes, against a fake
 * service whose answers can be queued or held back. Each test sets the service's data first, then
 * builds a view or model, lets its work finish through the event loop, and compares the model's
 * state, the widgets and the requests the service received. The fixture keeps the shared links and
 * finds widgets by object name, translated title or placeholder. Several tests also render
 * screenshots, two of them in each language of one list.
 */
#include "app/referral/PendingReferral.h"
#include "app/referral/ReferralTexts.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumPalette.h"
#include "app/views/referral/ReferralCenterView.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/ui/SharingService.h"
#include "tests/app/views/referral/ReferralTestSupport.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdlib>

namespace korvel {
namespace {

using test::FakeAnswer;
using test::FakeReferralService;

// The hero test and the screen states test loop over this list, so a language added here is
// checked and rendered by both.
const AppLanguage languages[] = {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese};

// Builds the account most tests start from. There are three rewards because the claim test expects
// two at first and the third after "more"; with fewer, that step would have nothing left to load.
FakeReferralService::Options journeyOptions()
{
    FakeReferralService::Options options;
    options.rewards = {FakeReferralService::reward("r1", "pending", "plus", "P1W"),
                       FakeReferralService::reward("r2", "available", "standard", "P1M"),
                       FakeReferralService::reward("r3", "active", "plus", "P1M")};
    // Index 2 is r3, the active reward. The times carry fractional seconds because the referral
    // date text turns into a dash without them.
    options.rewards[2]["startsAt"] = "2027-01-01T00:00:00.000Z";
    options.rewards[2]["endsAt"] = "2027-02-01T00:00:00.000Z";
    options.entries = {FakeReferralService::commission("e1", "1250"), FakeReferralService::commission("e2", "4999"),
                       FakeReferralService::commission("e3", "-300")};
    options.entries[2]["kind"] = "refund";
    options.payouts = {FakeReferralService::payout("o1", "5000", "2026-10")};
    // The confirmed total matches the three entries above: 1250 + 4999 - 300 = 5949 cents.
    options.totals = {JsonValue{{"state", "confirmed"}, {"usdCents", "5949"}, {"count", 2}},
                      JsonValue{{"state", "paid"}, {"usdCents", "5000"}, {"count", 1}},
                      JsonValue{{"state", "reconciled"}, {"usdCents", "1"}, {"count", 1}}};
    return options;
}

class ReferralJourneyTest : public ReferralServiceTest {
protected:
    void SetUp() override
    {
        ReferralServiceTest::SetUp();
        // The handler takes the place of real sharing: it records the link and reports success, so
        // a test can compare what would have been shared.
        platform::SharingService::setHandler([this](const platform::URL& url) {
            shared.push_back(url.absoluteString());
            return true;
        });
    }
    void TearDown() override
    {
        // The handler is static and its lambda holds this fixture's address, so it has to be
        // cleared before the fixture is destroyed; a later share would otherwise write into a dead
        // object.
        platform::SharingService::setHandler({});
        ReferralServiceTest::TearDown();
    }

    std::unique_ptr<ReferralCenterView> makeView()
    {
        auto view = std::make_unique<ReferralCenterView>(services());
        // A fixed locale and time zone keep dates and amounts the same on every machine, and the
        // fixed size does the same for the layout.
        view->setFormats("en-US", "UTC");
        view->resize(640, 900);
        return view;
    }
    // Shows the view and runs the event loop until the task started by showing it has finished, so
    // the first load is over on return. A failed ASSERT here leaves just this helper; the calling
    // test goes on.
    void appear(ReferralCenterView& view)
    {
        view.show();
        ASSERT_TRUE(view.appearance().isValid());
        ASSERT_TRUE(runEventLoopUntil([&] { return view.appearance().isFinished(); }, std::chrono::seconds(10)));
    }
    // Searches the whole widget tree by object name and also returns hidden widgets, so callers
    // can check visibility themselves. A missing widget records a failure and gives null.
    template <class W> W* child(QWidget& view, const char* name)
    {
        auto* found = view.findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // A visible button by its title.
    PremiumButton* button(QWidget& view, std::string_view key)
    {
        // The title is looked up in the current language, so one key works in all of them.
        // Checking visibility relative to the view matters for titles such as "more", which the
        // tests press on both the personal and the partner page: a button on the page behind is
        // passed over.
        const QString title = QString::fromStdString(referralText(key));
        for (auto* b : view.findChildren<PremiumButton*>()) {
            if (b->text() == title && b->isVisibleTo(&view))
                return b;
        }
        ADD_FAILURE() << "no visible button " << key;
        return nullptr;
    }
    // Returns the first field whose placeholder is the translated text, hidden or not. It serves
    // the payout fields, which the tests do not look up by object name.
    QLineEdit* fieldWithPlaceholder(QWidget& view, std::string_view key)
    {
        const QString title = QString::fromStdString(referralText(key));
        for (auto* e : view.findChildren<QLineEdit*>()) {
            if (e->placeholderText() == title)
                return e;
        }
        ADD_FAILURE() << "no field " << key;
        return nullptr;
    }
    void settleView(ReferralCenterView& view) { settle(view.model()); }
    void screenshot(ReferralCenterView& view, const std::string& name)
    {
        // The page colour the sheet and the settings draw behind the screen.
        view.setAutoFillBackground(true);
        // With automatic filling on, Qt paints the background from the palette's Window role, so
        // that role alone is replaced in a copy of the view's palette.
        QPalette palette = view.palette();
        palette.setColor(QPalette::Window, PremiumPalette::page.qColor());
        view.setPalette(palette);
        testing::renderScreenshot(view, "referral-" + name, QSize(640, 400));
    }

    // Links handed to the share handler, oldest first. It starts empty in each test because the
    // test framework builds a new fixture object for each one.
    std::vector<std::string> shared;
};

// One long session in which later steps rest on earlier ones: the payout form is filled in after
// the application has been approved, and the final reload shows the details saved before it.
TEST_F(ReferralJourneyTest, ClaimLoadMoreApplyAndSavePayoutDetails)
{
    useLanguage(AppLanguage::english);
    useReferralService(journeyOptions());
    // The link is captured before the view exists, so the code is already waiting when the screen
    // opens and fills in its form.
    ASSERT_TRUE(capturePendingReferral(*platform::URL::parse("https://korvelvpn.com/r/friend7")));
    auto view = makeView();
    appear(*view);
    // This reference follows the model, so the checks below read the state as it is after each
    // step, not a copy from this moment.
    const auto& state = view->model().state();

    // The claim form opens filled in from the link.
    auto* code = child<QLineEdit>(*view, "referral-code-input");
    // The link carries "friend7"; the field shows the code in capitals.
    EXPECT_EQ(code->text(), "FRIEND7");
    auto* claim = child<PremiumButton>(*view, "referral-claim-code");
    ASSERT_TRUE(claim->isEnabled());
    claim->click();
    settleView(*view);
    EXPECT_EQ(referral_->attribution(), "FRIEND7");
    EXPECT_EQ(child<QLabel>(*view, "referral-message")->text().toStdString(), referralText("saved"));
    // An accepted claim also clears the stored code, so the next screen would not offer it again.
    EXPECT_EQ(pendingReferralCode(), std::nullopt);
    EXPECT_FALSE(state.wallet->canClaim);

    // Copy and share the own link.
    button(*view, "copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://korvelvpn.com/r/OWN42");
    EXPECT_EQ(state.message, referralText("copied"));
    button(*view, "share")->click();
    EXPECT_EQ(shared, std::vector<std::string>{"https://korvelvpn.com/r/OWN42"});

    // More gifts.
    EXPECT_EQ(state.wallet->rewards.size(), 2u);
    button(*view, "more")->click();
    settleView(*view);
    EXPECT_EQ(state.wallet->rewards.size(), 3u);
    // An empty cursor marks the end of the list: the third reward was the last.
    EXPECT_FALSE(state.wallet->nextCursor);
    screenshot(*view, "journey-personal-en");

    // Apply as a partner.
    child<QWidget>(*view, "referral-mode");
    button(*view, "partner")->click();
    ASSERT_EQ(state.selected, "partner");
    auto* apply = child<PremiumButton>(*view, "partner-apply");
    EXPECT_FALSE(apply->isEnabled());
    child<QLineEdit>(*view, "partner-name")->insert("Ann Lee");
    child<QLineEdit>(*view, "partner-website")->insert("https://ann.example");
    child<QLineEdit>(*view, "partner-email")->insert("ann@example.com");
    child<QPlainTextEdit>(*view, "partner-description")->setPlainText("A weekly newsletter about privacy tools.");
    // Filled text fields are not enough; the button waits for the accepted terms as well.
    EXPECT_FALSE(apply->isEnabled());
    child<QCheckBox>(*view, "partner-accept-terms")->click();
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    settleView(*view);
    const auto applications = referral_->posted("/v1/partners/apply");
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0]["displayName"], "Ann Lee");
    EXPECT_EQ(applications[0]["termsAccepted"], true);
    // Both the partner page's data and the partner record inside it can be absent, so each is
    // checked before the status is read.
    ASSERT_TRUE(state.partner && state.partner->partner);
    EXPECT_EQ(state.partner->partner->status, "approved");
    EXPECT_FALSE(apply->isVisibleTo(view.get()));
    EXPECT_EQ(state.name, "Ann Lee") << "the form keeps what was typed";

    // More commission entries.
    button(*view, "more")->click();
    settleView(*view);
    EXPECT_EQ(state.partner->entries->size(), 3u);

    // Payout details.
    auto* method = view->findChild<QComboBox*>();
    ASSERT_NE(method, nullptr);
    // Qt sends activated for a person's choice, not when code sets the index, so the signal is
    // emitted by hand. Index 1 is the entry that is later saved as "paypal".
    emit method->activated(1);
    fieldWithPlaceholder(*view, "payee")->insert("Ann Lee");
    fieldWithPlaceholder(*view, "country")->insert("gb");
    auto* save = button(*view, "save");
    EXPECT_FALSE(save->isEnabled());
    // The partner description is a plain text edit too, so the details field is picked out by its
    // placeholder. It is the last missing value: save is disabled before this loop and enabled
    // after it.
    for (auto* edit : view->findChildren<QPlainTextEdit*>()) {
        if (edit->placeholderText().toStdString() == referralText("details"))
            edit->setPlainText("IBAN GB00 0000");
    }
    ASSERT_TRUE(save->isEnabled());
    save->click();
    settleView(*view);
    const auto details = referral_->payoutDetails();
    ASSERT_TRUE(details);
    // The whole object is compared, so an extra or missing key fails as well. The typed "gb" goes
    // out as "GB", while the form's own state keeps "gb".
    EXPECT_EQ(*details, (JsonValue{{"accountId", "acct-1"},
                                   {"environment", "production"},
                                   {"method", "paypal"},
                                   {"payee", "Ann Lee"},
                                   {"country", "GB"},
                                   {"details", "IBAN GB00 0000"}}));
    EXPECT_EQ(state.country, "gb");
    EXPECT_EQ(state.message, referralText("saved"));
    EXPECT_TRUE(state.partner->partner->payoutVerified) << "the reload brings the new badge";
    screenshot(*view, "journey-partner-en");
}

// A claim is the person's request: closing the screen while it is on its way does not take it back. A reload cut
// short gives the controls back.
TEST_F(ReferralJourneyTest, AClaimOutlivesTheScreenAndACancelledReloadFreesTheControls)
{
    useLanguage(AppLanguage::english);
    useReferralService(journeyOptions());
    ASSERT_TRUE(capturePendingReferral(*platform::URL::parse("https://korvelvpn.com/r/friend7")));
    auto view = makeView();
    appear(*view);
    // What the service sends is shown as text: no label but the terms link reads markup.
    for (auto* label : view->findChildren<QLabel*>()) {
        if (label->textFormat() != Qt::PlainText) {
            EXPECT_TRUE(label->text().isEmpty() || label->text().startsWith(QStringLiteral("<a href=")))
                << label->text().toStdString();
        }
    }
    // Holding the answer keeps the claim under way for as long as the test needs, so the view can
    // be destroyed in the middle of it.
    service_.hold("POST", ReferralCenterModel::claimPath);
    child<PremiumButton>(*view, "referral-claim-code")->click();
    // The request must have reached the service before the view goes; otherwise the test might
    // close the screen before anything was sent.
    ASSERT_TRUE(runEventLoopUntil([&] { return !service_.requests("POST", ReferralCenterModel::claimPath).empty(); },
                                  std::chrono::seconds(10)));
    view.reset();
    service_.releaseHeld();
    EXPECT_TRUE(runEventLoopUntil([&] { return referral_->attribution() == "FRIEND7"; }, std::chrono::seconds(10)));
    // The count covers tasks beyond this view's, so waiting for zero makes sure the claim has left
    // nothing running when the second half starts.
    EXPECT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }, std::chrono::seconds(10)));

    ReferralCenterModel model(services());
    service_.hold("GET", "/v1/referrals/me");
    CancellationToken token;
    // The reload gets the test's own token instead of the one the task passes in, so cancelling it
    // stops the reload and not the task around it. Both the token and the model are captured by
    // reference and must outlive the task.
    auto reloading = TaskHandle::start([&](CancellationToken) { return model.reload(token); });
    // Cancelling before the model is busy would not test a reload cut short, so the test waits for
    // that state first and releases the answer only after the cancel.
    ASSERT_TRUE(runEventLoopUntil([&] { return model.state().busy; }, std::chrono::seconds(10)));
    token.cancel();
    service_.releaseHeld();
    EXPECT_TRUE(runEventLoopUntil([&] { return reloading.isFinished(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(model.state().busy);
}

// The screen over the application's store: an account that appears or changes is assigned there one property
// after the other, the account ID first, and the screen's reload goes out with the new account's own tokens.
TEST_F(ReferralJourneyTest, TheStoresScreenReloadsWithTheNewAccountsTokens)
{
    FakeReferralService::Options options = journeyOptions();
    // The service's data starts without an account, so the first appearance has nobody to load a
    // wallet for.
    options.accountId.clear();
    useReferralService(options);
    // The keychain is replaced before the credential store is built, so the store's credentials
    // stay out of the machine's own keychain.
    platform::KeychainStores::setDataProtection(std::make_shared<platform::MemoryKeychain>());
    auto credentials = std::make_shared<KorvelCredentialStore>(
        KorvelCredentialStore::defaultService, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    KorvelVPNStore store(api_, defaults, credentials);
    ReferralCenterView view(store);
    view.setFormats("en-US", "UTC");
    view.resize(640, 900);
    appear(view);
    settleView(view);
    EXPECT_FALSE(view.model().state().wallet);
    EXPECT_EQ(service_.requestCount(), 0u) << "nothing is asked without an account";

    struct Account {
        const char* id;
        const char* device;
        const char* session;
        const char* token;
    };
    const Account accounts[] = {{"acct-new", "dev-new", "sess-new", "tok-new"},
                                {"acct-other", "dev-other", "sess-other", "tok-other"}};
    // The first pass is an account appearing where there was none; the second is a change from one
    // account to another.
    for (const auto& account : accounts) {
        SCOPED_TRACE(account.id);
        // Without this, the wait below would be met at once by the previous account's request.
        service_.clearRequests();
        PersistedCredentialSnapshot snapshot;
        snapshot.accountId = account.id;
        snapshot.appStoreAccountToken = UUID::random().uuidString();
        snapshot.accountAccessToken = account.token;
        snapshot.deviceId = account.device;
        snapshot.sessionToken = account.session;
        testAccess(store).credentials().applySnapshot(snapshot);
        ASSERT_TRUE(runEventLoopUntil([&] { return !service_.requests("GET", "/v1/referrals/me").empty(); },
                                      std::chrono::seconds(10)));
        settleView(view);
        // Every request is checked, not just the first. One sent between the assignment of the ID
        // and that of the tokens would, in the second pass, ask for acct-other with tok-new.
        for (const auto& request : service_.requests()) {
            SCOPED_TRACE(request.path);
            EXPECT_NE(request.query.value_or("").find(std::string("accountId=") + account.id), std::string::npos);
            EXPECT_EQ(request.header("X-Korvel-Device-Id"), account.device);
            EXPECT_EQ(request.header("X-Korvel-Session-Token"), account.session);
            EXPECT_EQ(request.header("X-Korvel-Account-Token"), account.token);
        }
        ASSERT_TRUE(view.model().state().wallet);
        EXPECT_FALSE(view.model().state().message);
    }
}

// The personal page's hero opens with the gift symbol before its title, and the own code's share and copy
// buttons sit in the middle of their card, in every language.
TEST_F(ReferralJourneyTest, TheHeroShowsTheGiftAndTheShareRowIsCentred)
{
    useReferralService(journeyOptions());
    for (AppLanguage language : languages) {
        useLanguage(language);
        SCOPED_TRACE(rawValue(language));
        auto view = makeView();
        appear(*view);
        settleView(*view);
        // Layout work is posted to the event loop and can post more in turn, so several rounds are
        // run before positions are read.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();

        auto* symbol = child<QLabel>(*view, "referral-hero-symbol");
        ASSERT_NE(symbol, nullptr);
        ASSERT_TRUE(symbol->isVisibleTo(view.get()));
        const QImage drawn = symbol->pixmap().toImage();
        ASSERT_FALSE(drawn.isNull());
        // Counts pixels that are more than half opaque. A transparent pixmap has a valid size but
        // counts 0, so being non-null is not proof of a drawing; a symbol 40 pixels wide needs at
        // least 41 such pixels.
        int inked = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                inked += qAlpha(drawn.pixel(x, y)) > 128 ? 1 : 0;
        EXPECT_GT(inked, drawn.width()) << "the symbol is drawn";
        const QString heroText = QString::fromStdString(referralText("hero"));
        QLabel* title = nullptr;
        for (auto* label : symbol->parentWidget()->findChildren<QLabel*>())
            if (label->text() == heroText)
                title = label;
        ASSERT_NE(title, nullptr) << "the title shares the symbol's line";
        EXPECT_LE(symbol->geometry().right(), title->geometry().left());
        // The tops need not match exactly, but a difference of a full line height would put the
        // symbol beside a later line of a wrapped title.
        EXPECT_LT(std::abs(symbol->geometry().top() - title->geometry().top()), QFontMetrics(title->font()).height())
            << "beside the title's first line";

        auto* share = button(*view, "share");
        auto* copy = button(*view, "copy");
        ASSERT_TRUE(share && copy);
        // Positions are relative to the parent, so the margins below can be compared only if both
        // buttons have the same one.
        ASSERT_EQ(share->parentWidget(), copy->parentWidget());
        const QWidget* shareRow = share->parentWidget();
        const int before = share->geometry().left();
        // QRect's right edge is left + width - 1, hence the extra 1. In a row 400 wide with a
        // button from 210 and 90 wide, right is 299 and the space after it is 400 - 1 - 299 = 100.
        // An odd remainder cannot be halved evenly, so a difference of 1 is accepted.
        const int after = shareRow->width() - 1 - copy->geometry().right();
        EXPECT_GT(before, 0) << "the row is wider than its buttons";
        EXPECT_LE(std::abs(before - after), 1) << before << " before, " << after << " after";
        screenshot(*view, "personal-hero-" + std::string(rawValue(language)));
    }
}

// A referral code of 7 MB, from the service or pasted into the claim field, is neither laid out nor sent: the
// wallet that carries one is refused with the screen's error (the page keeps what it showed), the field keeps
// what a code and the spaces of a paste need, and a claim longer than any code is refused without a request.
TEST_F(ReferralJourneyTest, AHugeReferralCodeIsRefusedAndNeverShownWhole)
{
    useLanguage(AppLanguage::english);
    useReferralService(journeyOptions());
    auto view = makeView();
    appear(*view);
    ASSERT_TRUE(view->model().state().wallet);
    const std::string huge(7 << 20, 'A');
    // Gives the length of the longest text in any label or line edit, hidden ones included, so an
    // oversized code is noticed wherever it lands.
    const auto longestText = [&] {
        qsizetype longest = 0;
        for (auto* label : view->findChildren<QLabel*>())
            longest = std::max(longest, label->text().size());
        for (auto* edit : view->findChildren<QLineEdit*>())
            longest = std::max(longest, edit->text().size());
        return longest;
    };

    // The other values are ordinary ones, which leaves the huge code as the reason for the
    // refusal.
    JsonValue wallet = {{"enabled", true},
                        {"environment", "production"},
                        {"code", huge},
                        {"shareUrl", "https://korvelvpn.com/r/OWN42"},
                        {"inviterEligible", true},
                        {"canClaim", true},
                        {"slotsUsed", 0},
                        {"successfulInvites", 0},
                        {"rewards", JsonValue::array()}};
    service_.enqueue("GET", "/v1/referrals/me", FakeAnswer::json(200, wallet.dump()));
    run(view->model().reload({}));
    settleView(*view);
    drainEventLoop();
    EXPECT_EQ(view->model().state().message, referralText("error"));
    ASSERT_TRUE(view->model().state().wallet);
    // The wallet from the first load is still there with its own code, so the refused answer
    // replaced nothing.
    EXPECT_EQ(view->model().state().wallet->code, "OWN42");
    EXPECT_LT(longestText(), 1000);

    auto* code = child<QLineEdit>(*view, "referral-code-input");
    QGuiApplication::clipboard()->setText(QString::fromStdString(huge));
    code->setFocus();
    code->paste();
    drainEventLoop();
    EXPECT_EQ(code->text().size(), 256);
    // The state holds the same 256 characters as the field, so the cut happens before the text
    // reaches the model.
    EXPECT_EQ(view->model().state().code, huge.substr(0, 256));
    EXPECT_LT(longestText(), 1000);
    child<PremiumButton>(*view, "referral-claim-code")->click();
    settleView(*view);
    // What is left after the cut is still 256 letters, longer than any code, and the refusal comes
    // without asking the service.
    EXPECT_EQ(view->model().state().message, referralText("referral_code_unavailable"));
    EXPECT_TRUE(service_.requests("POST", ReferralCenterModel::claimPath).empty());
    // A code as long as a code can be, spaces around it, still goes out.
    code->clear();
    // Two spaces, 32 letters and a line break make 35 characters, well under the field's 256, so
    // the paste loses none of the code.
    QGuiApplication::clipboard()->setText(QStringLiteral("  ") + QString(32, QLatin1Char('F')) + QStringLiteral("\n"));
    code->paste();
    child<PremiumButton>(*view, "referral-claim-code")->click();
    settleView(*view);
    // Requests have not been cleared since the refused claim, so a count of exactly one also shows
    // that the refused one never went out.
    EXPECT_EQ(service_.requests("POST", ReferralCenterModel::claimPath).size(), 1u);
}

TEST_F(ReferralJourneyTest, ScreenStatesInEveryLanguage)
{
    useReferralService(journeyOptions());
    for (AppLanguage language : languages) {
        // The language is set before each view is built, so its texts are created in that
        // language.
        useLanguage(language);
        const std::string tag(rawValue(language));

        // No account.
        accountId_ = std::nullopt;
        {
            auto view = makeView();
            appear(*view);
            EXPECT_FALSE(view->findChild<QWidget*>("referral-code-input")->isVisibleTo(view.get()));
            screenshot(*view, "account-" + tag);
        }
        // The account is put back before the next view is built; the remaining states all need
        // one.
        accountId_ = "acct-1";

        // The first load, then a failure before anything was loaded.
        {
            service_.hold("GET", "/v1/referrals/me");
            auto view = makeView();
            // The view is shown directly because appear() waits for the first load to finish, and
            // that load is being held.
            view->show();
            ASSERT_TRUE(runEventLoopUntil([&] { return view->model().state().busy; }, std::chrono::seconds(10)));
            screenshot(*view, "loading-" + tag);
            // The error is queued while the request is still held and becomes its answer on
            // release. Its code has a text of its own, which is shown in place of the general
            // error.
            service_.enqueue("GET", "/v1/referrals/me", FakeAnswer::error(410, "referral_link_expired", "x"));
            service_.releaseHeld();
            settleView(*view);
            EXPECT_EQ(view->model().state().message, referralText("referral_link_expired"));
            screenshot(*view, "failed-" + tag);
            view->model().edit([](ReferralCenterState& s) { s.selected = "partner"; });
            screenshot(*view, "partner-application-" + tag);
        }

        // Loaded: the personal page and, as an approved partner, the partner page.
        {
            auto view = makeView();
            appear(*view);
            view->model().edit([](ReferralCenterState& s) { s.code = "FRIEND7"; });
            screenshot(*view, "personal-" + tag);
            // The partner data is written straight into the state, with no application sent. The
            // edit writes through s.partner, so it relies on the load in appear() having filled
            // it.
            view->model().edit([](ReferralCenterState& s) {
                s.selected = "partner";
                s.partner->partner = ReferralPartner{"p", "approved", "Ann", false};
                s.partner->code = "PARTNER-OWN42";
                s.partner->shareUrl = "https://korvelvpn.com/p/OWN42";
                s.partner->totals = std::vector<ReferralCommissionTotal>{{"confirmed", "5949", 2}, {"paid", "5000", 1}};
                s.partner->entries = std::vector<ReferralCommission>{
                    {"e1", "credit", "confirmed", "1250", "USD", 100, std::nullopt, "2026-11-02T08:30:00.250Z"},
                    {"e2", "refund", "awaiting_financial_report", "-300", "USD", 100, std::nullopt,
                     "2026-11-03T08:30:00.250Z"}};
                s.partner->payouts = std::vector<ReferralPayout>{{"o1", "paid", "5000", "2026-10"}};
                s.partner->nextCursor = "2";
            });
            screenshot(*view, "partner-approved-" + tag);
            // Only the status changes, so this picture differs from the approved one by what the
            // page does with a pending partner.
            view->model().edit([](ReferralCenterState& s) { s.partner->partner->status = "pending"; });
            screenshot(*view, "partner-pending-" + tag);
        }
    }
}

} // namespace
} // namespace korvel
