/*
 * Sends a diagnostics report under the current device session and publishes the outcome as a text.
 * The report is a snapshot of the store's state taken before the upload starts, and the outcome is
 * shown only if the account binding is unchanged when the upload ends.
 */
#include "app/copy/AppCopy.h"
#include "app/store/DiagnosticsExportService.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/api/APIClient.h"

namespace korvel {

Task<void> KorvelVPNStore::uploadDiagnosticsReport(std::string connectionState,
                                                   std::optional<TunnelRuntimeSnapshot> runtimeSnapshot)
{
    DiagnosticsSnapshot snapshot{accountId.get(),
                                 deviceId.get(),
                                 selectedRegion.get(),
                                 entitlement.get(),
                                 std::move(connectionState),
                                 currentClientVersion().value_or("unknown"),
                                 std::move(runtimeSnapshot)};
    const auto session = deviceSessionContext();
    // Without a session nothing is sent, and the user gets a different text from the one for a
    // failed upload.
    if (!session) {
        diagnosticsMessage = std::string(AppCopy::current().diagnosticsFailed);
        co_return;
    }
    const auto binding = accountStateRefreshBinding();
    bool sent = false;
    try {
        auto upload = api_->uploadTunnelDiagnostics(DiagnosticsExportService::reportPayload(snapshot),
                                                    session->deviceId, session->sessionToken);
        co_await upload;
        // Reached only when the upload did not throw; any exception leaves the flag false and
        // selects diagnosticsIssue below.
        sent = true;
    } catch (...) {
    }
    // The outcome belongs to the session that sent it; another account or session must not see it.
    if (accountStateRefreshBinding() != binding)
        co_return;
    diagnosticsMessage = std::string(sent ? AppCopy::current().diagnosticsSent : AppCopy::current().diagnosticsIssue);
}

} // namespace korvel
