#pragma once

#include "shared/models/TunnelWireRecords.h"

#include "platform/bundle/Bundle.h"
#include "platform/json/Json.h"

#include <optional>
#include <string>

namespace korvel {

// The signed part of a convergence receipt: every field but the signature. Absent runtime fields are
// written as null, never left out.
struct TunnelRevocationConvergenceUnsignedPayload {
    std::int64_t schemaVersion = 0;
    std::string contract;
    std::string revocationId;
    std::string revocationBindingSha256;
    std::string nodeId;
    std::string databaseRevokedAt;
    bool converged = false;
    std::optional<std::string> runtimeRevisionSha256;
    std::optional<std::string> runtimeAckObservedAt;
    std::string checkedAt;
    bool rawSessionIdentifiersReturned = false;
    bool secretValuesPrinted = false;

    static TunnelRevocationConvergenceUnsignedPayload fromResponse(const TunnelRevocationConvergenceResponse& response);
    JsonValue encode() const;
    bool operator==(const TunnelRevocationConvergenceUnsignedPayload&) const = default;
};

// Receipt dates: internet date-times with fractional seconds and a zone.
std::optional<Date> parseReceiptDate(const std::string& text);

// The receipt's runtime evidence agrees with its converged flag and its times are in order.
bool isConsistentConvergenceEvidence(const TunnelRevocationConvergenceResponse& response);

// Whether receiptSignature ("ed25519:v1:<key id>:<base64 signature>") verifies with the key named by the
// bundle's "KorvelTunnelConfigKeyId" and "KorvelTunnelConfigPublicKeyBase64". Throws only when the payload
// cannot be encoded or the key bytes are refused.
bool verifyConvergenceReceiptSignature(const TunnelRevocationConvergenceResponse& response,
                                       const platform::Bundle& bundle);

} // namespace korvel
