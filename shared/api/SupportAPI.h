/*
 * Declares the asynchronous calls for support tickets and connection reports as abstract classes,
 * so callers depend on the interface and not on how requests are sent. Reading and answering
 * tickets takes an account access context, while the report takes a device id and session token
 * directly.
 */
#pragma once

#include "shared/api/AccountAccessContext.h"
#include "shared/api/SupportWireRecords.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/tunnel/APICallInputs.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <string>
#include <vector>

namespace korvel {

// The calls through which the account's support tickets reach the service.
class SupportTicketAPI {
public:
    virtual ~SupportTicketAPI() = default;

    // The result repeats id, status and subject beside the full ticket; the other ticket calls
    // give the ticket alone.
    virtual Task<SupportTicketResponse> createSupportTicket(SupportTicketCreationInput input,
                                                            CancellationToken token = {}) = 0;
    virtual Task<std::vector<CustomerSupportTicket>> fetchSupportTickets(AccountAccessContext context,
                                                                         CancellationToken token = {}) = 0;
    virtual Task<CustomerSupportTicket> fetchSupportTicket(std::string id, AccountAccessContext context,
                                                           CancellationToken token = {}) = 0;
    // A retry of the same reply needs the same idempotencyKey, since a new key makes the message
    // look like a second one.
    virtual Task<CustomerSupportTicket> replyToSupportTicket(std::string id, std::string message,
                                                             AccountAccessContext context, std::string idempotencyKey,
                                                             CancellationToken token = {}) = 0;
};

// The call that sends a customer-requested connection report.
class DiagnosticsUploadAPI {
public:
    virtual ~DiagnosticsUploadAPI() = default;

    // The task carries no value, so an exception is the only failure signal it can give.
    virtual Task<void> uploadTunnelDiagnostics(DiagnosticUploadRequest request, std::string deviceId,
                                               std::string sessionToken, CancellationToken token = {}) = 0;
};

} // namespace korvel
