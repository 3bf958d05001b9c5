/*
 * Declares the record of general interface texts from one long field list, which is the single
 * place where a field is added, renamed or removed. The list applies a macro given by its user to
 * each entry; here that yields the members and the array of their names, and the source file uses
 * the same list to read the JSON and to find a field by name. A record normally reaches a screen
 * through current, which picks the language in use, or through forLanguage for a given one. Its
 * members are views into texts stored elsewhere, so reading a field allocates nothing.
 */
#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace korvel {

// Every fixed interface text, one field per text. The texts are data: one file per language
// (app/copy/texts/<tag>.json, compiled into the binary) read once into three constant records, each complete; a
// field never falls back to another language and is never looked up by its wording. Texts hold no placeholders:
// a screen shows a value next to the text that introduces it, except where the word order around the value differs
// by language: such a text holds "%1" once, which AppTexts::filled replaces.

// The fields, declared once: each is a member of AppCopy and the key of its text in the "app" object of a
// language file.
#define KORVEL_APP_COPY_FIELDS(X)                                                                                      \
    /* Tabs and the language setting. */                                                                               \
    X(connectTab)                                                                                                      \
    X(locationsTab)                                                                                                    \
    X(supportTab)                                                                                                      \
    X(settingsTab)                                                                                                     \
    X(navigationBack)                                                                                                  \
    X(appLanguageTitle)                                                                                                \
    X(appLanguageBody)                                                                                                 \
    X(appLanguagePickerLabel)                                                                                          \
    X(appLanguageAccessibilityHint)                                                                                    \
    /* Connection state and the dashboard. */                                                                          \
    X(brandTagline)                                                                                                    \
    X(protectionLine)                                                                                                  \
    X(ready)                                                                                                           \
    X(connecting)                                                                                                      \
    X(connected)                                                                                                       \
    X(protectedState) /* the state name "protected" (a C++ keyword) */                                                 \
    X(disconnecting)                                                                                                   \
    X(connectionNeedsAttention)                                                                                        \
    X(connect)                                                                                                         \
    X(disconnect)                                                                                                      \
    X(devices)                                                                                                         \
    X(devicesLower)                                                                                                    \
    X(smartLocation)                                                                                                   \
    X(humanHint)                                                                                                       \
    X(connectionIssueHint)                                                                                             \
    X(connectionPreparingTitle)                                                                                        \
    X(connectionPreparingHint)                                                                                         \
    X(connectionPreparingAction)                                                                                       \
    X(connectionPreparingService)                                                                                      \
    X(connectionRoutesUnavailableTitle)                                                                                \
    X(connectionRoutesUnavailableHint)                                                                                 \
    X(connectionRoutesRetryAction)                                                                                     \
    X(connectionRoutesRefreshingAction)                                                                                \
    X(updatePath)                                                                                                      \
    X(updateBody)                                                                                                      \
    X(currentAccess)                                                                                                   \
    X(connectionIssue)                                                                                                 \
    X(connectionOffline)                                                                                               \
    X(connectionCapacityIssue)                                                                                         \
    X(connectionTimeoutIssue)                                                                                          \
    X(tunnelServiceNotInstalled)                                                                                       \
    X(tunnelServicePromptDismissed)                                                                                    \
    X(tunnelServiceNotAuthorized)                                                                                      \
    X(tunnelServiceDidNotStart)                                                                                        \
    X(tunnelServiceNotSetUp)                                                                                           \
    X(tunnelServiceSetUpPending)                                                                                       \
    X(connectionNetworkLockUnavailable)                                                                                \
    X(connectionTunnelOfAnotherUser)                                                                                   \
    X(connectionCoreChanged)                                                                                           \
    X(connectionTunnelDidNotStart)                                                                                     \
    X(connectionProfileRefreshRequired)                                                                                \
    X(accessNeedsPlanHint)                                                                                             \
    /* Locations. */                                                                                                   \
    X(locationsTitle)                                                                                                  \
    X(singleRegionAvailability)                                                                                        \
    X(singleRegionAvailabilityNeutral)                                                                                 \
    X(locationSelectionHint)                                                                                           \
    X(locationCatalogRefreshTitle)                                                                                     \
    X(locationCatalogRefreshBody)                                                                                      \
    X(locationReloadAction)                                                                                            \
    X(locationSwitching)                                                                                               \
    X(locationSwitchRolledBack)                                                                                        \
    X(locationSwitchFailed)                                                                                            \
    /* Dedicated and private exit panels. */                                                                           \
    X(dedicatedIPTitle)                                                                                                \
    X(dedicatedIPNotEntitled)                                                                                          \
    X(dedicatedIPUnassigned)                                                                                           \
    X(dedicatedIPProvisioning)                                                                                         \
    X(dedicatedIPActive)                                                                                               \
    X(dedicatedIPSuspended)                                                                                            \
    X(dedicatedIPReleasing)                                                                                            \
    X(dedicatedIPClaimAction)                                                                                          \
    X(dedicatedIPUseAction)                                                                                            \
    X(dedicatedIPAcceptAndUseAction)                                                                                   \
    X(dedicatedIPPrivacyDisclosure)                                                                                    \
    X(dedicatedIPRotateAction)                                                                                         \
    X(dedicatedIPRevokeAction)                                                                                         \
    X(dedicatedIPRecoverAction)                                                                                        \
    X(exitUseSharedAction)                                                                                             \
    X(dedicatedIPAssignmentRequestedNotice)                                                                            \
    X(dedicatedIPRefreshFailedNotice)                                                                                  \
    X(dedicatedIPRecoveryPendingNotice)                                                                                \
    X(dedicatedIPClaimFailedNotice)                                                                                    \
    X(dedicatedIPLocationUnavailableNotice)                                                                            \
    X(dedicatedIPPrivacyRequiredNotice)                                                                                \
    X(privateIPTitle)                                                                                                  \
    X(privateIPReady)                                                                                                  \
    X(privateIPUnavailable)                                                                                            \
    X(privateIPUseAction)                                                                                              \
    X(privateIPRefreshFailedNotice)                                                                                    \
    X(privateIPLocationUnavailableNotice)                                                                              \
    /* Menu bar and pause. */                                                                                          \
    X(openMainWindow)                                                                                                  \
    X(quickConnect)                                                                                                    \
    X(disconnectNow)                                                                                                   \
    X(quitApp)                                                                                                         \
    X(pause5)                                                                                                          \
    X(pause30)                                                                                                         \
    X(pause120)                                                                                                        \
    X(pausedUntil)                                                                                                     \
    X(pauseHint)                                                                                                       \
    /* Support tickets. */                                                                                             \
    X(supportTitle)                                                                                                    \
    X(supportBody)                                                                                                     \
    X(subjectPlaceholder)                                                                                              \
    X(messagePlaceholder)                                                                                              \
    X(sendTicket)                                                                                                      \
    X(supportSubjectRequirement)                                                                                       \
    X(supportMessageRequirement)                                                                                       \
    X(supportMessageLimitReached)                                                                                      \
    X(supportTicketOpened)                                                                                             \
    X(supportAccountRequired)                                                                                          \
    X(supportConversationsTitle)                                                                                       \
    X(supportNoTickets)                                                                                                \
    X(supportRefreshThreads)                                                                                           \
    X(supportLoadingThreads)                                                                                           \
    X(supportReplyPlaceholder)                                                                                         \
    X(supportReplyAction)                                                                                              \
    X(supportReplySent)                                                                                                \
    X(supportCustomerLabel)                                                                                            \
    X(supportAgentLabel)                                                                                               \
    X(supportEarlierMessagesHidden)                                                                                    \
    X(supportStatusOpen)                                                                                               \
    X(supportStatusInProgress)                                                                                         \
    X(supportStatusWaiting)                                                                                            \
    X(supportStatusResolved)                                                                                           \
    X(supportIssue)                                                                                                    \
    X(supportLoadIssue)                                                                                                \
    X(supportReplyIssue)                                                                                               \
    X(supportSending)                                                                                                  \
    /* Connection details. */                                                                                          \
    X(diagnostics)                                                                                                     \
    X(sendDiagnostics)                                                                                                 \
    X(diagnosticsHint)                                                                                                 \
    X(diagnosticsSent)                                                                                                 \
    X(diagnosticsFailed)                                                                                               \
    X(diagnosticsIssue)                                                                                                \
    /* Service care, refunds and service credit. */                                                                    \
    X(serviceCare)                                                                                                     \
    X(serviceAllGood)                                                                                                  \
    X(refundStatusTitle)                                                                                               \
    X(refundNoRequest)                                                                                                 \
    X(serviceCreditTitle)                                                                                              \
    X(supportServiceHistoryTitle)                                                                                      \
    X(supportServiceHistoryHint)                                                                                       \
    X(serviceCreditAvailable)                                                                                          \
    X(serviceCreditApplied)                                                                                            \
    X(serviceCreditExpired)                                                                                            \
    X(claimEvidencePending)                                                                                            \
    X(claimEvidenceMonitored)                                                                                          \
    X(claimEvidenceVerified)                                                                                           \
    X(serviceRefundRequested)                                                                                          \
    X(serviceRefundProcessing)                                                                                         \
    X(serviceRefundApproved)                                                                                           \
    X(serviceRefundRejected)                                                                                           \
    X(serviceRefundCompleted)                                                                                          \
    X(serviceStatusUnavailable)                                                                                        \
    /* Account setup and retry. */                                                                                     \
    X(setupIssue)                                                                                                      \
    X(entitlementRefreshIssue)                                                                                         \
    X(retryAction)                                                                                                     \
    X(setupRetryAction)                                                                                                \
    X(credentialSetAsideNotice)                                                                                        \
    X(credentialNewerVersionNotice)                                                                                    \
    X(credentialOtherUserNotice)                                                                                       \
    /* A launch that cannot become the one instance. */                                                                \
    X(instanceRefusedTitle)                                                                                            \
    X(instanceFolderNotPrivate)                                                                                        \
    X(instanceFolderUnusable)                                                                                          \
    X(instanceRunningElsewhere)                                                                                        \
    /* Protection settings and trusted Wi-Fi. */                                                                       \
    X(connection)                                                                                                      \
    X(protectionCenter)                                                                                                \
    X(protectionCenterBody)                                                                                            \
    X(protectionCenterVerifiedBody)                                                                                    \
    X(protectedByDefault)                                                                                              \
    X(advancedControls)                                                                                                \
    X(autoConnect)                                                                                                     \
    X(killSwitch)                                                                                                      \
    X(dnsLeakProtection)                                                                                               \
    X(dnsShield)                                                                                                       \
    X(dnsShieldBody)                                                                                                   \
    X(localNetworkShield)                                                                                              \
    X(localNetworkShieldBody)                                                                                          \
    X(restrictedNetworkBoost)                                                                                          \
    X(restrictedNetworkUnavailable)                                                                                    \
    X(fallbackPath)                                                                                                    \
    X(fallbackPathBody)                                                                                                \
    X(minimalRuntimeData)                                                                                              \
    X(minimalRuntimeDataBody)                                                                                          \
    X(trustedWiFi)                                                                                                     \
    X(trustedWiFiName)                                                                                                 \
    X(addTrustedWiFi)                                                                                                  \
    X(removeTrustedWiFi)                                                                                               \
    X(noTrustedWiFi)                                                                                                   \
    X(protectionApplying)                                                                                              \
    X(protectionApplied)                                                                                               \
    X(protectionReconnect)                                                                                             \
    X(protectionApplyFailed)                                                                                           \
    /* Privacy and the data-use notice. */                                                                             \
    X(privacy)                                                                                                         \
    X(privacyDefaultsBody)                                                                                             \
    X(noBrowsingLogs)                                                                                                  \
    X(noDNSLogs)                                                                                                       \
    X(anonymousID)                                                                                                     \
    X(dataUseTitle)                                                                                                    \
    X(dataUseHeroBody)                                                                                                 \
    X(dataUseBody)                                                                                                     \
    X(dataUseCollectedTitle)                                                                                           \
    X(dataUseCollectedBody)                                                                                            \
    X(dataUseNotCollectedTitle)                                                                                        \
    X(dataUseNotCollectedBody)                                                                                         \
    X(dataUsePurposeTitle)                                                                                             \
    X(dataUsePurposeBody)                                                                                              \
    X(dataUseAccept)                                                                                                   \
    X(dataUseConnectAction)                                                                                            \
    X(dataUseNotNow)                                                                                                   \
    X(dataUseAccepted)                                                                                                 \
    X(dataUseNeedsAcceptance)                                                                                          \
    /* Customer journey. */                                                                                            \
    X(journeyDownloadTitle)                                                                                            \
    X(journeyDownloadBody)                                                                                             \
    X(journeyDownloadAction)                                                                                           \
    X(journeyConnectTitle)                                                                                             \
    X(journeyConnectBody)                                                                                              \
    X(journeyConnectAction)                                                                                            \
    X(journeySupportTitle)                                                                                             \
    X(journeySupportBody)                                                                                              \
    X(journeySupportAction)                                                                                            \
    /* Application care, version and support code. */                                                                  \
    X(appCareTitle)                                                                                                    \
    X(appCareBody)                                                                                                     \
    X(appVersionLabel)                                                                                                 \
    X(latestVersionLabel)                                                                                              \
    X(updateAvailable)                                                                                                 \
    X(updateReady)                                                                                                     \
    X(officialUpdateChannel)                                                                                           \
    X(appleUpdateChannel)                                                                                              \
    X(directUpdateChannel)                                                                                             \
    X(openUpdate)                                                                                                      \
    X(updateThroughPackageManager)                                                                                     \
    X(anonymousIdLabel)                                                                                                \
    X(supportCodeNotCreated)                                                                                           \
    X(supportCodeEnding)                                                                                               \
    /* Account sign-in and recovery kit. */                                                                            \
    X(accountContinuityTitle)                                                                                          \
    X(accountContinuityBody)                                                                                           \
    X(newAccountRecoveryTitle)                                                                                         \
    X(newAccountRecoveryBody)                                                                                          \
    X(accountSupportCodeLabel)                                                                                         \
    X(recoveryKeyLabel)                                                                                                \
    X(saveRecoveryDetails)                                                                                             \
    X(recoverySavedConfirmation)                                                                                       \
    X(recoverySavedAction)                                                                                             \
    X(recoverySaveFailed)                                                                                              \
    X(restoreAccountTitle)                                                                                             \
    X(restoreAccountBody)                                                                                              \
    X(supportCodePlaceholder)                                                                                          \
    X(recoveryKeyPlaceholder)                                                                                          \
    X(restoreAccountAction)                                                                                            \
    X(restoringAccount)                                                                                                \
    X(accountRestoreSucceeded)                                                                                         \
    X(accountRestoreFailed)                                                                                            \
    X(accountRestoreFinishing)                                                                                         \
    X(finishAccountRestoreAction)                                                                                      \
    X(accountRestoreInvalidInput)                                                                                      \
    X(neverShareRecoveryKey)                                                                                           \
    X(copyValueAction)                                                                                                 \
    X(copiedValue)                                                                                                     \
    X(showRecoveryKey)                                                                                                 \
    X(hideRecoveryKey)                                                                                                 \
    X(showAccountId)                                                                                                   \
    X(hideAccountId)                                                                                                   \
    X(clearLocationSearch)                                                                                             \
    X(locationSearchResults)                                                                                           \
    /* The product's name and, in each file, the name of that file's language. */                                      \
    X(productName)                                                                                                     \
    X(languageName)                                                                                                    \
    /* Screens' own labels. */                                                                                         \
    X(pageComingSoon)                                                                                                  \
    X(dedicatedExitUnavailable)                                                                                        \
    /* Another user's profile that holds the machine's kill switch. */                                                 \
    X(foreignBlockingNotice)                                                                                           \
    X(foreignBlockingStopAction)                                                                                       \
    X(foreignBlockingOwnerSignedIn)                                                                                    \
    X(foreignBlockingStopFailed)                                                                                       \
    X(mapVPNLocation)                                                                                                  \
    X(mapSelectedLocation)                                                                                             \
    /* Put before a date. */                                                                                           \
    X(trialEndsPrefix)                                                                                                 \
    X(accessUntilPrefix)                                                                                               \
    X(installedOnThisDevice)                                                                                           \
    X(appPageLead)                                                                                                     \
    /* The settings index. */                                                                                          \
    X(settingsAccountTitle)                                                                                            \
    X(settingsProtectionTitle)                                                                                         \
    X(settingsAccountDetail)                                                                                           \
    X(settingsProtectionDetail)                                                                                        \
    X(settingsPrivacyDetail)                                                                                           \
    X(settingsAppDetail)                                                                                               \
    /* The locations list. */                                                                                          \
    X(locationSearchPrompt)                                                                                            \
    X(closeLocations)                                                                                                  \
    X(recentLocationsHeading)                                                                                          \
    X(favoriteLocationsHeading)                                                                                        \
    X(allLocationsHeading)                                                                                             \
    X(noMatchingLocations)                                                                                             \
    X(fixedExitHeading)                                                                                                \
    /* A region's name takes the place of %1. */                                                                       \
    X(favoriteAddLabel)                                                                                                \
    X(favoriteRemoveLabel)

// Holds one language's texts as views, without owning the characters. Copying the record is
// shallow: the copy's views point at the same storage, and both become invalid when that storage
// goes. Members are public and not const, so the guard against changing a shared record is the
// const reference that forLanguage and current return. With almost three hundred views in it, a
// record is better passed by reference than by value.
struct AppCopy {
// Makes a member from an entry: X(connectTab) gives std::string_view connectTab;. The entry must
// be usable as a C++ member name, which is why the list has protectedState where the plain word is
// a keyword, and pause5 where a leading digit would not be allowed. It must also differ from the
// names declared further down, such as text, decode, current, textSection and fieldCount, since a
// struct cannot use one name for both a field and another member.
#define KORVEL_COPY_MEMBER(name) std::string_view name;
    // Expands to the full run of members, from connectTab to favoriteRemoveLabel. The list is a
    // single macro, so each of its lines but the last ends in a backslash, and a new last entry
    // needs one added to the line before it. Headings inside the list must use the block form:
    // lines are joined before comments are removed, so a // comment would swallow the entries
    // after it. Adding an entry also requires its key in the "app" object of each language file,
    // because decode throws on a missing one. The macro is undefined afterwards because its name
    // is shared with AccountPrivacyCopy.h.
    KORVEL_APP_COPY_FIELDS(KORVEL_COPY_MEMBER)
#undef KORVEL_COPY_MEMBER

#define KORVEL_COPY_NAME(name) #name,
    static constexpr std::string_view fieldNames[] = {KORVEL_APP_COPY_FIELDS(KORVEL_COPY_NAME)};
#undef KORVEL_COPY_NAME
    // Taken from the array's length, so adding or removing an entry changes it without further
    // edits. Valid indexes into fieldNames run from 0, "connectTab", to fieldCount - 1,
    // "favoriteRemoveLabel". The array must be declared first, since its size comes from its
    // initializer. The order is that of the list, so moving an entry changes its index; code
    // should identify a field by its name and not by a stored number.
    static constexpr std::size_t fieldCount = std::size(fieldNames);
    // The section of the language files that holds these texts.
    static constexpr std::string_view textSection = "app";

    // simplifiedChinese and english give their records; any other value gives the Japanese one.
    static const AppCopy& forLanguage(AppLanguage language);
    // The record for appLanguage::current(); build it each time texts are needed.
    static const AppCopy& current();
    // Reads every field from a language file's "app" object; a missing, empty or non-text field throws
    // DecodingError. The record refers to the texts inside `texts`, which must outlive it.
    static AppCopy decode(const JsonValue& texts);
    // The text of the field with this name; nullopt for a name that is no field.
    std::optional<std::string_view> text(std::string_view fieldName) const;
};

} // namespace korvel
