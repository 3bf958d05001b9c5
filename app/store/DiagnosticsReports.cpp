#include "app/store/DiagnosticsReports.h"

#include "app/copy/AppCopy.h"
#include "shared/api/SupportAPI.h"

namespace korvel {

DiagnosticsReports::DiagnosticsReports(ObservableObject& publisher, DiagnosticsAccount& account,
                                       std::shared_ptr<DiagnosticsUploadAPI> api)
    : message(&publisher, "diagnosticsMessage"), account_(account), api_(std::move(api))
{
}

Task<void> DiagnosticsReports::upload(std::string connectionState, std::optional<TunnelRuntimeSnapshot> runtimeSnapshot)
{
    DiagnosticsSnapshot snapshot = account_.diagnosticsSnapshot();
    snapshot.connectionState = std::move(connectionState);
    snapshot.runtimeSnapshot = std::move(runtimeSnapshot);
    const auto session = account_.deviceSessionContext();
    if (!session) {
        message = std::string(AppCopy::current().diagnosticsFailed);
        co_return;
    }
    const auto binding = account_.accountStateRefreshBinding();
    bool sent = false;
    try {
        auto upload = api_->uploadTunnelDiagnostics(DiagnosticsExportService::reportPayload(snapshot),
                                                    session->deviceId, session->sessionToken);
        co_await upload;
        sent = true;
    } catch (...) {
    }
    // The outcome belongs to the session that sent it; another account or session must not see it.
    if (account_.accountStateRefreshBinding() != binding)
        co_return;
    message = std::string(sent ? AppCopy::current().diagnosticsSent : AppCopy::current().diagnosticsIssue);
}

} // namespace korvel
