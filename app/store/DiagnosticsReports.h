#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/AccountValues.h"
#include "app/store/DiagnosticsExportService.h"
#include "app/store/RegionCatalogue.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class DiagnosticsUploadAPI;

// The customer-requested connection report and the text it ends in (diagnosticsMessage). Main thread only.
//
// Contracts:
// - It describes the account, device, selected region, plan and application version as they stand when it is
//   sent; the connection only in coarse buckets (DiagnosticsExportService).
// - It is sent with the credentials' device session; without one nothing is sent and the text says so.
// - The outcome belongs to the session that sent it: when the credentials changed while the upload ran (their
//   refresh binding), no text is published. Never throws.
class DiagnosticsReports {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, DiagnosticsReports>;

    // Publishes through `publisher`; the credentials, the account, the catalogue and the service must outlive the
    // part.
    DiagnosticsReports(ObservableObject& publisher, const AccountCredentials& credentials, const AccountValues& account,
                       const RegionCatalogue& catalogue, std::shared_ptr<DiagnosticsUploadAPI> api);
    DiagnosticsReports(const DiagnosticsReports&) = delete;
    DiagnosticsReports& operator=(const DiagnosticsReports&) = delete;

    ReadOnly<std::optional<std::string>> message;

    Task<void> upload(std::string connectionState, std::optional<TunnelRuntimeSnapshot> runtimeSnapshot);
    // The account's state was reset: its outcome text goes.
    void forgetAccount() { message = std::nullopt; }

private:
    const AccountCredentials& credentials_;
    const AccountValues& account_;
    const RegionCatalogue& catalogue_;
    std::shared_ptr<DiagnosticsUploadAPI> api_;
};

} // namespace korvel
