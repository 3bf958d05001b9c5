#include "app/store/DiagnosticsReports.h"

#include "app/copy/AppCopy.h"
#include "shared/api/SupportAPI.h"

namespace korvel {

DiagnosticsReports::DiagnosticsReports(ObservableObject& publisher, const AccountCredentials& credentials,
                                       DiagnosticsAccount& account, std::shared_ptr<DiagnosticsUploadAPI> api)
    : message(&publisher, "diagnosticsMessage"), credentials_(credentials), account_(account), api_(std::move(api))
{
}

Task<void> DiagnosticsReports::upload(std::string connectionState, std::optional<TunnelRuntimeSnapshot> runtimeSnapshot)
{
    DiagnosticsSnapshot snapshot = account_.diagnosticsSnapshot();
    snapshot.connectionState = std::move(connectionState);
    snapshot.runtimeSnapshot = std::move(runtimeSnapshot);
    const auto session = credentials_.deviceSession();
    if (!session) {
        message = std::string(AppCopy::current().diagnosticsFailed);
        co_return;
    }
    const auto binding = credentials_.refreshBinding();
    bool sent = false;
    try {
        auto upload = api_->uploadTunnelDiagnostics(DiagnosticsExportService::reportPayload(snapshot),
                                                    session->deviceId, session->sessionToken);
        co_await upload;
        sent = true;
    } catch (...) {
    }
    // The outcome belongs to the session that sent it; another account or session must not see it.
    if (credentials_.refreshBinding() != binding)
        co_return;
    message = std::string(sent ? AppCopy::current().diagnosticsSent : AppCopy::current().diagnosticsIssue);
}

} // namespace korvel
