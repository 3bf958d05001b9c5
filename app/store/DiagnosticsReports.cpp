/*
 * Gathers the credentials, selected region and entitlement into a snapshot, sends the payload
 * built from it, and publishes one text for the outcome unless the credentials changed meanwhile.
 */
#include "app/store/DiagnosticsReports.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "shared/api/SupportAPI.h"

namespace korvel {

DiagnosticsReports::DiagnosticsReports(ObservableObject& publisher, const AccountCredentials& credentials,
                                       const AccountValues& account, const RegionCatalogue& catalogue,
                                       std::shared_ptr<DiagnosticsUploadAPI> api)
    : message(&publisher, "diagnosticsMessage"), credentials_(credentials), account_(account), catalogue_(catalogue),
      api_(std::move(api))
{
}

Task<void> DiagnosticsReports::upload(std::string connectionState, std::optional<TunnelRuntimeSnapshot> runtimeSnapshot)
{
    // Copied before the first suspension, so a region or plan change during the upload doesn't
    // alter the report.
    DiagnosticsSnapshot snapshot{credentials_.accountId.get(),    credentials_.deviceId.get(),
                                 catalogue_.selectedRegion.get(), account_.entitlement.get(),
                                 std::move(connectionState),      currentClientVersion().value_or("unknown"),
                                 std::move(runtimeSnapshot)};
    const auto session = credentials_.deviceSession();
    if (!session) {
        message = std::string(AppCopy::current().diagnosticsFailed);
        co_return;
    }
    // Taken right before the request and compared after it: if the credentials change while the
    // upload runs, the bindings differ and the text stays as it was.
    const auto binding = credentials_.refreshBinding();
    bool sent = false;
    // A throw leaves sent false, so a failure at any point of the request ends in
    // diagnosticsIssue.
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
