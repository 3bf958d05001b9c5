/*
 * Turns the state of an account deletion into the privacy and deletion rows of the settings, in
 * two steps. Presentation::make first reduces the deletion state, the refund and the purchase
 * source to plain values with no widgets involved; the view's constructor then lays out widgets
 * from those values, top to bottom. Data flows one way, from inputs_ to presentation_ to the rows,
 * and clicks leave through the handlers kept in inputs_. The static URL functions supply link
 * targets and keep no state.
 */
#include "app/views/settings/AccountPrivacyControlsView.h"

#include "app/copy/ServiceWebsite.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLinkRow.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumText.h"
#include "platform/bundle/Bundle.h"
#include "platform/text/Text.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvel {

namespace {

using Presentation = AccountPrivacyControlsPresentation;

// Bundle key of the subscription host; the value below is used when the key is missing or not a bare host.
constexpr const char* subscriptionHostKey = "KorvelSubscriptionManagementHost";
constexpr const char* defaultSubscriptionHost = "apps.apple.com";

// Reads the bundle on each call and lets a value through only if the whole of it matches:
// lower-case letters, digits and inner hyphens, in at least two parts joined by dots. So "a.b" is
// used, while "localhost", "A.b", "a.b:80" and "a.b/c" give the default. subscriptionManagementURL
// relies on this when it builds its address.
std::string subscriptionHost()
{
    if (auto value = platform::Bundle::main().stringValue(subscriptionHostKey)) {
        // A bare host name only: nothing that could change the scheme, path or authority.
        if (text::matchesWholeRegex(*value, "[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+"))
            return *value;
    }
    return defaultSubscriptionHost;
}

QLabel* noteLabel(std::string_view text, QFont font, const platform::Color& color, QWidget* parent)
{
    auto* label = new QLabel(platform::qs(text), parent);
    // Without this QLabel guesses the format, and text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    QPalette palette = label->palette();
    // QLabel paints its text with the WindowText role, so this colours the words and nothing else.
    palette.setColor(QPalette::WindowText, color.qColor());
    label->setPalette(palette);
    // The label takes the full width offered, which matters because its wrapped height depends on
    // that width.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// Symbol and title are both optional: while a deletion is running the constructor passes neither,
// and the blank button then carries a spinner.
QPushButton* borderedButton(const std::optional<std::string>& symbol, const std::optional<std::string>& title,
                            const platform::Color& color, QWidget* parent)
{
    auto* button = new QPushButton(title ? platform::qs(*title) : QString(), parent);
    button->setFont(premiumFont(platform::TextStyle::body));
    if (symbol)
        button->setIcon(platform::SymbolImage::icon(*symbol, 14, color.qColor()));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color.qColor());
    button->setPalette(palette);
    // Maximum makes the size hint the widest the button gets, so it hugs its content instead of
    // stretching across the column.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

} // namespace

// Depends only on its arguments, so equal inputs give equal results. The state decides the button
// and the status line; the refund group is decided separately, after the switch, and can therefore
// appear in any state.
Presentation Presentation::make(AccountDeletionState state,
                                const std::optional<AccountDeletionAppStoreRefundAction>& refund, bool canDeleteAccount,
                                const AccountPrivacyCopy& copy, bool purchasedThroughAppStore)
{
    Presentation p;
    p.deleteAccountBody = std::string(deleteAccountBodyText(copy, purchasedThroughAppStore));
    p.subscriptionWarning = subscriptionWarningText(copy, purchasedThroughAppStore);
    // The first flag applies when canDeleteAccount is true, the second when it is false. With
    // (true, false) the button is enabled exactly when deletion is allowed.
    auto deleteButton = [&](bool enabledWhenAllowed, bool enabledOtherwise) {
        p.deleteButton.symbol = "trash.fill";
        p.deleteButton.title = std::string(copy.deleteAccount);
        p.deleteButton.isEnabled = canDeleteAccount ? enabledWhenAllowed : enabledOtherwise;
    };
    // Leaves symbol and title untouched and disables the button whatever canDeleteAccount says, so
    // a second deletion cannot be started by a click while one is running.
    auto progress = [&] {
        p.deleteButton.showsProgress = true;
        p.deleteButton.isEnabled = false;
    };
    switch (state) {
    // The one state without a status line; the constructor then adds no status row.
    case AccountDeletionState::idle:
        deleteButton(true, false);
        break;
    case AccountDeletionState::deleting:
        progress();
        p.statusLine = StatusLine{"clock.arrow.circlepath", std::string(copy.deleting), StatusTone::secondary};
        break;
    case AccountDeletionState::cleaning:
        progress();
        p.statusLine = StatusLine{"arrow.clockwise.circle.fill", std::string(copy.cleaning), StatusTone::secondary};
        break;
    case AccountDeletionState::succeeded:
        deleteButton(true, false);
        p.statusLine =
            StatusLine{"checkmark.circle.fill",
                       std::string(purchasedThroughAppStore ? copy.deletionSucceededAppStore : copy.deletionSucceeded),
                       StatusTone::success};
        break;
    case AccountDeletionState::completedNeedsAttention:
        // The only state in which the button works without canDeleteAccount: it retries the unfinished cleanup.
        p.deleteButton.symbol = "arrow.clockwise.circle.fill";
        p.deleteButton.title = std::string(copy.retryCleanup);
        p.deleteButton.isEnabled = true;
        p.statusLine = StatusLine{"exclamationmark.triangle.fill", std::string(copy.deletionNeedsAttention),
                                  StatusTone::attention};
        break;
    case AccountDeletionState::failed:
        deleteButton(true, false);
        p.statusLine = StatusLine{"xmark.octagon.fill", std::string(copy.deletionFailed), StatusTone::failure};
        break;
    }
    // The constructor dereferences the refund on the strength of showsRefundGroup alone, so the
    // flag must stay tied to this check. A label "Ref" and a reference "A1" give the line "Ref:
    // A1"; an empty list still shows the group, with no lines.
    if (refund && refund->isValid()) {
        p.showsRefundGroup = true;
        for (const auto& reference : refund->receiptReferences)
            p.refundReferenceLines.push_back(std::string(copy.refundReference) + ": " + reference);
    }
    return p;
}

// Returns a view of the copy's text, not a new string, so that text must outlive the result; make
// stores it as a std::string of its own.
std::string_view Presentation::deleteAccountBodyText(const AccountPrivacyCopy& copy, bool purchasedThroughAppStore)
{
    return purchasedThroughAppStore ? copy.deleteAccountBodyAppStore : copy.deleteAccountBody;
}

// No value means no warning row at all, rather than an empty one.
std::optional<std::string> Presentation::subscriptionWarningText(const AccountPrivacyCopy& copy,
                                                                 bool purchasedThroughAppStore)
{
    if (!purchasedThroughAppStore)
        return std::nullopt;
    return std::string(copy.subscriptionWarning);
}

platform::Color Presentation::color(StatusTone tone)
{
    switch (tone) {
    case StatusTone::secondary:
        return platform::Color{0, 0, 0, 0.5};
    case StatusTone::success:
        return AccountPrivacyControlsView::successColor;
    case StatusTone::attention:
        return platform::Color::sRGB255(255, 149, 0);
    case StatusTone::failure:
        return platform::Color::sRGB255(255, 59, 48);
    }
    // Each case above returns, so this is reached only by a value outside the enumeration, which
    // gets the secondary colour.
    return platform::Color{0, 0, 0, 0.5};
}

// Matches on the lower-cased prefix, so script and region do not matter: "zh-Hans" leads to
// "zh/privacy", "JA-jp" to "ja/privacy", and "fr" or an empty identifier to "en/privacy".
platform::URL AccountPrivacyControlsView::privacyPolicyURL(std::string_view languageIdentifier)
{
    const std::string lower = text::lowercased(languageIdentifier);
    const char* segment = lower.starts_with("zh") ? "zh" : lower.starts_with("ja") ? "ja" : "en";
    return serviceWebsiteRoot().appendingPath(std::string(segment) + "/privacy");
}

platform::URL AccountPrivacyControlsView::localizedPrivacyPolicyURL()
{
    // The language is read at the time of the call, so a URL obtained earlier does not follow a
    // later change of language.
    return privacyPolicyURL(rawValue(appLanguage::current()));
}

platform::URL AccountPrivacyControlsView::subscriptionManagementURL()
{
    // The parse result is dereferenced unchecked. That rests on subscriptionHost returning either
    // the default or a name that passed its pattern; keep the two in step.
    return *platform::URL::parse("https://" + subscriptionHost() + "/account/subscriptions");
}

// The parameter has been moved from by the time the body runs, so everything below reads inputs_.
// The order of the addWidget calls is the order on screen.
AccountPrivacyControlsView::AccountPrivacyControlsView(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs))
{
    const AccountPrivacyCopy& copy = AccountPrivacyCopy::current();
    // A refund request exists only for an App Store purchase, and outlives the entitlement the deletion removed.
    const bool appStore =
        inputs_.purchasedThroughAppStore || (inputs_.appStoreRefundAction && inputs_.appStoreRefundAction->isValid());
    // Receives the wider appStore flag, so a valid refund alone is enough to select the App Store
    // wording and the subscription warning.
    presentation_ = Presentation::make(inputs_.accountDeletionState, inputs_.appStoreRefundAction,
                                       inputs_.canDeleteAccount, copy, appStore);
    setObjectName(QStringLiteral("accountPrivacyControls"));

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    const QFont linkFont = premiumFont(platform::TextStyle::body);
    const platform::Color accent = PremiumPalette::brand;
    auto* policy = new PremiumLinkRow(std::string(copy.privacyPolicy), "hand.raised.fill", inputs_.privacyPolicyURL,
                                      accent, linkFont, this);
    policy->setObjectName(QStringLiteral("accountPrivacy.privacyPolicy"));
    stack->addWidget(policy);
    // Tests the purchase flag itself, not appStore. With the flag false and a valid refund, the
    // warning below appears but this link does not.
    if (inputs_.purchasedThroughAppStore) {
        auto* subscriptions = new PremiumLinkRow(std::string(copy.manageAppleSubscription), "apple.logo",
                                                 subscriptionManagementURL(), accent, linkFont, this);
        subscriptions->setObjectName(QStringLiteral("accountPrivacy.manageSubscription"));
        stack->addWidget(subscriptions);
    }

    const QFont caption = premiumFont(platform::TextStyle::caption);
    if (presentation_.subscriptionWarning) {
        auto* warning = noteLabel(*presentation_.subscriptionWarning, caption, noteColor, this);
        warning->setObjectName(QStringLiteral("accountPrivacy.subscriptionWarning"));
        stack->addWidget(warning);
    }

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    platform::setAccessibleKind(line, platform::AccessibleKind::separator);
    // A plain line is drawn in the WindowText colour, which is why the hairline colour is set
    // through the palette.
    line->setFrameShadow(QFrame::Plain);
    QPalette linePalette = line->palette();
    linePalette.setColor(QPalette::WindowText, PremiumPalette::hairline.qColor());
    line->setPalette(linePalette);
    stack->addWidget(line);

    auto* body = noteLabel(presentation_.deleteAccountBody, caption, noteColor, this);
    body->setObjectName(QStringLiteral("accountPrivacy.deleteAccountBody"));
    stack->addWidget(body);

    const auto& button = presentation_.deleteButton;
    const platform::Color destructive = Presentation::color(Presentation::StatusTone::failure);
    auto* deleteButton = borderedButton(button.symbol, button.title, destructive, this);
    // A button showing progress has no title, so assistive technologies get the "deleting" text as
    // its name instead.
    platform::setAccessibility(deleteButton, "accountPrivacy.deleteAccount",
                               button.title ? *button.title : std::string(copy.deleting));
    deleteButton->setProperty("destructiveRole", true);
    if (button.showsProgress) {
        auto* row = new QHBoxLayout(deleteButton);
        row->setContentsMargins(12, 0, 12, 0);
        auto* spinner = new platform::ProgressIndicator(12, deleteButton);
        row->addWidget(spinner, 0, Qt::AlignCenter);
        // QPushButton computes its size hint from its own text and icon, not from a layout placed
        // inside it. The width is therefore set by hand: 56 less the two margins of 12 leaves 32
        // for the spinner.
        deleteButton->setMinimumWidth(56);
    }
    deleteButton->setEnabled(button.isEnabled);
    // The cleanup retry goes through this same handler; only the title and symbol differ. An unset
    // handler makes the click do nothing.
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (inputs_.deleteAccountAction)
            inputs_.deleteAccountAction();
    });
    stack->addWidget(deleteButton, 0, Qt::AlignLeft);

    if (presentation_.statusLine) {
        const auto& status = *presentation_.statusLine;
        const platform::Color color = Presentation::color(status.tone);
        auto* statusRow = new QWidget(this);
        auto* row = new QHBoxLayout(statusRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        const QFont font = premiumFont(platform::TextStyle::caption, platform::FontWeight::semibold);
        auto* icon = new QLabel(statusRow);
        // The symbol is as tall as a line of the text beside it, and the device pixel ratio passed
        // below keeps it sharp on dense screens.
        const int size = QFontMetrics(font).height();
        icon->setPixmap(platform::SymbolImage::pixmap(status.symbol, size, color.qColor(), devicePixelRatioF()));
        // The row as a whole announces the status text, so the symbol would only add noise.
        platform::setAccessibilityHidden(icon);
        // Aligned to the top, the symbol stays beside the first line when the text wraps.
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addWidget(noteLabel(status.text, font, color, statusRow), 1);
        // One element for assistive technologies.
        platform::setAccessibility(statusRow, "accountPrivacy.status", status.text);
        stack->addWidget(statusRow);
    }

    if (presentation_.showsRefundGroup) {
        // Safe to dereference because make sets showsRefundGroup only for a refund that is present
        // and valid, and it was given this same object.
        const auto& refund = *inputs_.appStoreRefundAction;
        auto* request = new PremiumLinkRow(std::string(copy.requestAppleRefund), "arrow.up.right.square.fill",
                                           refund.url, accent, linkFont, this);
        request->setObjectName(QStringLiteral("accountPrivacy.requestRefund"));
        stack->addWidget(request);
        int index = 0;
        for (const auto& text : presentation_.refundReferenceLines) {
            auto* reference =
                new PremiumText(text, premiumMonospacedFont(platform::TextStyle::caption2), noteColor, 0, this);
            // A reference is one unbroken word: it wraps anywhere rather than running past the edge, and
            // selecting copies it whole.
            reference->setWrap(PremiumText::Wrap::anywhere);
            reference->setSelectable(true);
            // Numbered from 0 in the order of the receipt references, so each line has its own
            // object name.
            reference->setObjectName(QStringLiteral("accountPrivacy.refundReference.%1").arg(index++));
            stack->addWidget(reference);
        }
        auto* done = borderedButton(std::string("checkmark.circle"), std::string(copy.refundCompleted),
                                    PremiumPalette::ink, this);
        platform::setAccessibility(done, "accountPrivacy.refundCompleted", copy.refundCompleted);
        // The click only reports to the handler, if one is set; the refund rows stay as they are
        // in this view.
        connect(done, &QPushButton::clicked, this, [this] {
            if (inputs_.completeRefundAction)
                inputs_.completeRefundAction();
        });
        stack->addWidget(done, 0, Qt::AlignLeft);
    }
    // Extra height goes below the rows. An alignment on the layout would give the rows their size hint rather
    // than their height for the width, cutting wrapped texts short.
    stack->addStretch();
}

} // namespace korvel
