/*
 * Gives each interface language one flat record of texts, so that a screen takes a record and
 * reads its wording as plain members. The settings page asks current() again for each page it
 * builds, while the privacy notice and the release banner are handed a record by whoever creates
 * them. fields() offers the same members as pairs of name and member pointer, for code that has to
 * walk through them without naming them. The members are views that own no characters, so the text
 * behind a record must outlive its readers.
 */
#pragma once

#include "app/views/AppLanguage.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace korvel {

// Every fixed interface text, one field per text. Three constant records exist (Chinese, English, Japanese),
// each complete; a field never falls back to another language and is never looked up by its wording.
// Texts hold no placeholders: a screen shows a value next to the text that introduces it.
struct AppCopy {
    // Tabs and the language setting.
    std::string_view connectTab;
    std::string_view locationsTab;
    std::string_view supportTab;
    std::string_view settingsTab;
    // Card title on the language page of the settings, where appLanguageBody follows as a footnote
    // under the picker.
    std::string_view appLanguageTitle;
    std::string_view appLanguageBody;
    std::string_view appLanguagePickerLabel;
    std::string_view appLanguageAccessibilityHint;
    // Connection state and the dashboard.
    std::string_view brandTagline;
    std::string_view protectionLine;
    std::string_view ready;
    std::string_view connecting;
    std::string_view connected;
    std::string_view protectedState; // the state name "protected" (a C++ keyword)
    std::string_view disconnecting;
    std::string_view connectionNeedsAttention;
    std::string_view connect;
    std::string_view disconnect;
    std::string_view devices;
    std::string_view devicesLower;
    std::string_view smartLocation;
    std::string_view humanHint;
    std::string_view connectionIssueHint;
    std::string_view connectionPreparingTitle;
    std::string_view connectionPreparingHint;
    std::string_view connectionPreparingAction;
    std::string_view connectionPreparingService;
    std::string_view connectionRoutesUnavailableTitle;
    std::string_view connectionRoutesUnavailableHint;
    std::string_view connectionRoutesRetryAction;
    std::string_view connectionRoutesRefreshingAction;
    // Title of the update banner, with updateBody under it; the banner reads the two when a
    // release marks its update as required.
    std::string_view updatePath;
    std::string_view updateBody;
    std::string_view currentAccess;
    std::string_view connectionIssue;
    std::string_view connectionOffline;
    std::string_view connectionCapacityIssue;
    std::string_view connectionTimeoutIssue;
    std::string_view connectionProfileRefreshRequired;
    // Locations.
    std::string_view locationsTitle;
    std::string_view singleRegionAvailability;
    std::string_view singleRegionAvailabilityNeutral;
    std::string_view locationSelectionHint;
    std::string_view locationCatalogRefreshTitle;
    std::string_view locationCatalogRefreshBody;
    std::string_view locationReloadAction;
    std::string_view locationSwitching;
    std::string_view locationSwitchRolledBack;
    std::string_view locationSwitchFailed;
    // Menu bar and pause.
    std::string_view openMainWindow;
    std::string_view quickConnect;
    std::string_view disconnectNow;
    std::string_view quitApp;
    std::string_view pause5;
    std::string_view pause30;
    std::string_view pause120;
    std::string_view pausedUntil;
    std::string_view pauseHint;
    // Support tickets.
    std::string_view supportTitle;
    std::string_view supportBody;
    std::string_view subjectPlaceholder;
    std::string_view messagePlaceholder;
    std::string_view sendTicket;
    std::string_view supportSubjectRequirement;
    std::string_view supportMessageRequirement;
    std::string_view supportTicketOpened;
    std::string_view supportAccountRequired;
    std::string_view supportConversationsTitle;
    std::string_view supportNoTickets;
    std::string_view supportRefreshThreads;
    std::string_view supportLoadingThreads;
    std::string_view supportReplyPlaceholder;
    std::string_view supportReplyAction;
    std::string_view supportReplySent;
    std::string_view supportCustomerLabel;
    std::string_view supportAgentLabel;
    std::string_view supportStatusOpen;
    std::string_view supportStatusInProgress;
    std::string_view supportStatusWaiting;
    std::string_view supportStatusResolved;
    std::string_view supportIssue;
    std::string_view supportSending;
    // Connection details.
    std::string_view diagnostics;
    std::string_view sendDiagnostics;
    std::string_view diagnosticsHint;
    std::string_view diagnosticsSent;
    std::string_view diagnosticsFailed;
    std::string_view diagnosticsIssue;
    // Service care, refunds and service credit.
    std::string_view serviceCare;
    std::string_view serviceAllGood;
    std::string_view refundStatusTitle;
    std::string_view refundNoRequest;
    std::string_view serviceCreditTitle;
    std::string_view supportServiceHistoryTitle;
    std::string_view supportServiceHistoryHint;
    std::string_view serviceCreditAvailable;
    std::string_view serviceCreditApplied;
    std::string_view serviceCreditExpired;
    std::string_view claimEvidencePending;
    std::string_view claimEvidenceMonitored;
    std::string_view claimEvidenceVerified;
    std::string_view serviceRefundRequested;
    std::string_view serviceRefundProcessing;
    std::string_view serviceRefundApproved;
    std::string_view serviceRefundRejected;
    std::string_view serviceRefundCompleted;
    std::string_view serviceStatusUnavailable;
    // Account setup and retry.
    std::string_view setupIssue;
    std::string_view entitlementRefreshIssue;
    std::string_view retryAction;
    std::string_view setupRetryAction;
    // Protection settings and trusted Wi-Fi.
    std::string_view connection;
    std::string_view protectionCenter;
    // Subtitle of the settings index while leak-protection claims may not be shown, so its wording
    // must not promise what protectionCenterVerifiedBody does.
    std::string_view protectionCenterBody;
    // Takes the place of protectionCenterBody once the caller allows leak-protection claims;
    // SettingsContent::headerSubtitle() makes the choice.
    std::string_view protectionCenterVerifiedBody;
    // One text shared by the locked rows for the kill switch, the local network and DNS leaks, so
    // it has to fit each of them.
    std::string_view protectedByDefault;
    // Title of the settings card that holds the protection switches, the locked rows and the
    // status message.
    std::string_view advancedControls;
    std::string_view autoConnect;
    std::string_view killSwitch;
    std::string_view dnsLeakProtection;
    // Row of the privacy card, shown under the leak-protection flag; the protection page uses
    // dnsLeakProtection for its own DNS row.
    std::string_view dnsShield;
    std::string_view dnsShieldBody;
    // Used as a locked row on the protection page and as a promise on the privacy page, so a
    // rewording shows up in both.
    std::string_view localNetworkShield;
    std::string_view localNetworkShieldBody;
    std::string_view restrictedNetworkBoost;
    std::string_view fallbackPath;
    std::string_view fallbackPathBody;
    std::string_view minimalRuntimeData;
    std::string_view minimalRuntimeDataBody;
    // Labels the switch and also titles the editor card that appears while the switch is on.
    std::string_view trustedWiFi;
    std::string_view trustedWiFiName;
    std::string_view addTrustedWiFi;
    std::string_view removeTrustedWiFi;
    std::string_view noTrustedWiFi;
    std::string_view protectionApplying;
    std::string_view protectionApplied;
    std::string_view protectionReconnect;
    std::string_view protectionApplyFailed;
    // Privacy and the data-use notice.
    std::string_view privacy;
    std::string_view privacyDefaultsBody;
    std::string_view noBrowsingLogs;
    // Appears as a privacy promise in the settings and as the second half of the connection
    // notice's detail line; in both places the no-log flag must be on.
    std::string_view noDNSLogs;
    // Stands in the privacy card whatever the claim flags say, unlike the log and leak promises
    // above it.
    std::string_view anonymousID;
    // Also the accessible name of the connection privacy notice, so it must make sense when read
    // out without the visible layout.
    std::string_view dataUseTitle;
    // Summary at the foot of the connection privacy notice and its accessible description. The
    // notice limits it to the height of two lines, so a longer translation does not show in full
    // there.
    std::string_view dataUseHeroBody;
    std::string_view dataUseBody;
    std::string_view dataUseCollectedTitle;
    std::string_view dataUseCollectedBody;
    // First half of the notice's detail line when no-log claims are allowed; a middle dot and
    // noDNSLogs follow it.
    std::string_view dataUseNotCollectedTitle;
    std::string_view dataUseNotCollectedBody;
    // Forms the whole detail line when no-log claims are off, so it should make no statement about
    // logging.
    std::string_view dataUsePurposeTitle;
    std::string_view dataUsePurposeBody;
    std::string_view dataUseAccept;
    std::string_view dataUseConnectAction;
    std::string_view dataUseNotNow;
    std::string_view dataUseAccepted;
    std::string_view dataUseNeedsAcceptance;
    // Customer journey.
    std::string_view journeyDownloadTitle;
    std::string_view journeyDownloadBody;
    std::string_view journeyDownloadAction;
    std::string_view journeyConnectTitle;
    std::string_view journeyConnectBody;
    std::string_view journeyConnectAction;
    std::string_view journeySupportTitle;
    std::string_view journeySupportBody;
    std::string_view journeySupportAction;
    // Application care, version and support code.
    std::string_view appCareTitle;
    std::string_view appCareBody;
    std::string_view appVersionLabel;
    std::string_view latestVersionLabel;
    std::string_view updateAvailable;
    std::string_view updateReady;
    std::string_view officialUpdateChannel;
    std::string_view appleUpdateChannel;
    std::string_view directUpdateChannel;
    // Label of the update banner's button, which exists when the release gives an address that can
    // be opened.
    std::string_view openUpdate;
    std::string_view anonymousIdLabel;
    std::string_view supportCodeNotCreated;
    std::string_view supportCodeEnding;
    // Account sign-in and recovery kit.
    std::string_view accountContinuityTitle;
    // Doubles as the lead of the settings' app page in directly downloaded builds; other builds
    // take a text written in SettingsContent::appPageLead().
    std::string_view accountContinuityBody;
    std::string_view newAccountRecoveryTitle;
    std::string_view newAccountRecoveryBody;
    std::string_view accountSupportCodeLabel;
    std::string_view recoveryKeyLabel;
    std::string_view saveRecoveryDetails;
    std::string_view recoverySavedConfirmation;
    std::string_view recoverySavedAction;
    std::string_view recoverySaveFailed;
    std::string_view restoreAccountTitle;
    std::string_view restoreAccountBody;
    std::string_view supportCodePlaceholder;
    std::string_view recoveryKeyPlaceholder;
    std::string_view restoreAccountAction;
    std::string_view restoringAccount;
    std::string_view accountRestoreSucceeded;
    std::string_view accountRestoreFailed;
    std::string_view accountRestoreFinishing;
    std::string_view finishAccountRestoreAction;
    std::string_view accountRestoreInvalidInput;
    std::string_view neverShareRecoveryKey;
    std::string_view copyValueAction;
    std::string_view copiedValue;
    std::string_view showRecoveryKey;
    std::string_view hideRecoveryKey;

    // Number of string members above and the length of the fields() table. Being static, it adds
    // nothing to the size of a record, which the assertion below relies on. Change it together
    // with the members, the records and the table.
    static constexpr std::size_t fieldCount = 205;
    using Field = std::pair<std::string_view, std::string_view AppCopy::*>;

    // simplifiedChinese and english give their records; any other value gives the Japanese one.
    static const AppCopy& forLanguage(AppLanguage language);
    // The record for appLanguage::current(); build it each time texts are needed.
    static const AppCopy& current();
    // Every field with its name, in declaration order.
    static const std::array<Field, fieldCount>& fields();
};

// The views lie next to each other without padding, so the size of the struct gives their number.
// With 16-byte views, 205 members make 3280 bytes; a 206th makes 3296 and the build stops until
// fieldCount follows. The check sees the number alone: two members that trade places still pass,
// because they have the same type and size.
static_assert(sizeof(AppCopy) == AppCopy::fieldCount * sizeof(std::string_view));

} // namespace korvel
