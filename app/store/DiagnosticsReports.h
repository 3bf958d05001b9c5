#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/DiagnosticsExportService.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class DiagnosticsUploadAPI;

// What a connection report reads of the account.
class DiagnosticsAccount {
public:
    // The account, device, region, plan and application version the report describes; its connection fields
    // are the report's own.
    virtual DiagnosticsSnapshot diagnosticsSnapshot() const = 0;

protected:
    ~DiagnosticsAccount() = default;
};

// The customer-requested connection report and the text it ends in (diagnosticsMessage). Main thread only.
//
// Contracts:
// - The connection is told only in coarse buckets (DiagnosticsExportService).
// - It is sent with the credentials' device session; without one nothing is sent and the text says so.
// - The outcome belongs to the session that sent it: when the credentials changed while the upload ran (their
//   refresh binding), no text is published. Never throws.
class DiagnosticsReports {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, DiagnosticsReports>;

    // Publishes through `publisher`; the credentials, the account and the service must outlive the part.
    DiagnosticsReports(ObservableObject& publisher, const AccountCredentials& credentials, DiagnosticsAccount& account,
                       std::shared_ptr<DiagnosticsUploadAPI> api);
    DiagnosticsReports(const DiagnosticsReports&) = delete;
    DiagnosticsReports& operator=(const DiagnosticsReports&) = delete;

    ReadOnly<std::optional<std::string>> message;

    Task<void> upload(std::string connectionState, std::optional<TunnelRuntimeSnapshot> runtimeSnapshot);
    // The account's state was reset: its outcome text goes.
    void forgetAccount() { message = std::nullopt; }

private:
    friend class KorvelVPNStoreTestAccess;
    template <class T> static Published<T>& writable(ReadOnly<T>& member) { return member; }

    const AccountCredentials& credentials_;
    DiagnosticsAccount& account_;
    std::shared_ptr<DiagnosticsUploadAPI> api_;
};

} // namespace korvel
