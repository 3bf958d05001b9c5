// Api wire records and the credential records the service sends or the app stores.
// Every record decodes the input or refuses it with a decoding error; a decoded record survives encode and
// decode.
#include "fuzz/FuzzSupport.h"

#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/api/NodeListResponse.h"
#include "shared/api/SupportWireRecords.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/DedicatedIPCredentialBundle.h"
#include "shared/credentials/DedicatedIPCredentialOperation.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialResponses.h"
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/tunnel/APICallInputs.h"

#include <array>

using namespace korvel;

namespace {

// Checks a table of record types against one input. The table holds a pointer to the
// decode-and-round-trip function of each type, and the entry point passes the raw bytes and the
// whole table to the shared driver, so a record is covered by adding its header and a line here.
// The size is written out and must change with the list: with 36 declared, a 37th entry does not
// compile, while a list of 35 would compile and leave a null pointer in the last place.
constexpr std::array<fuzz::RecordDecoder, 36> decoders = {
    &fuzz::decodeAndRoundTrip<TunnelRevocationInput>,
    &fuzz::decodeAndRoundTrip<AccountCreationResponse>,
    &fuzz::decodeAndRoundTrip<AccountRestoreResponse>,
    &fuzz::decodeAndRoundTrip<DeviceRegistrationResponse>,
    &fuzz::decodeAndRoundTrip<DeviceSessionRevocationResponse>,
    &fuzz::decodeAndRoundTrip<AccountDeletionResponse>,
    &fuzz::decodeAndRoundTrip<NodeResponse>,
    &fuzz::decodeAndRoundTrip<NodeListResponse>,
    &fuzz::decodeAndRoundTrip<SupportTicketResponse>,
    &fuzz::decodeAndRoundTrip<SupportTicketListResponse>,
    &fuzz::decodeAndRoundTrip<SupportTicketEnvelopeResponse>,
    &fuzz::decodeAndRoundTrip<TunnelNetworkProfileRequest>,
    &fuzz::decodeAndRoundTrip<TunnelAttemptCancellationResponse>,
    &fuzz::decodeAndRoundTrip<TunnelRevocationResponse>,
    &fuzz::decodeAndRoundTrip<TunnelRevocationConvergenceResponse>,
    &fuzz::decodeAndRoundTrip<TunnelLeaseRenewalRuntimeAck>,
    &fuzz::decodeAndRoundTrip<TunnelLeaseRenewalResponse>,
    &fuzz::decodeAndRoundTrip<TunnelClientSignalResponse>,
    &fuzz::decodeAndRoundTrip<AccountCreationBinding>,
    &fuzz::decodeAndRoundTrip<AccountDeletionAppStoreRefundAction>,
    &fuzz::decodeAndRoundTrip<DedicatedIPDeviceRecovery>,
    &fuzz::decodeAndRoundTrip<DedicatedIPCredentialBundle>,
    &fuzz::decodeAndRoundTrip<DedicatedIPCredentialOperation>,
    &fuzz::decodeAndRoundTrip<DedicatedIPCredentialPair>,
    &fuzz::decodeAndRoundTrip<DedicatedIPCredentialGrantResponse>,
    &fuzz::decodeAndRoundTrip<DedicatedIPCredentialRevokeResponse>,
    &fuzz::decodeAndRoundTrip<DedicatedIPDeviceRecoveryResponse>,
    &fuzz::decodeAndRoundTrip<DedicatedIPRuntimeRevocation>,
    &fuzz::decodeAndRoundTrip<DedicatedIPPrivacyDisclosure>,
    &fuzz::decodeAndRoundTrip<DedicatedIPAssignmentSummary>,
    &fuzz::decodeAndRoundTrip<DedicatedIPDelivery>,
    &fuzz::decodeAndRoundTrip<DedicatedIPStatus>,
    &fuzz::decodeAndRoundTrip<PersistedCredentialSnapshot>,
    &fuzz::decodeAndRoundTrip<PersistedAccountSwitchJournal>,
    &fuzz::decodeAndRoundTrip<PersistedAccountDeletionJournal>,
    &fuzz::decodeAndRoundTrip<PersistedCredentialBundle>,
};

} // namespace

// Has C linkage because libFuzzer looks the entry point up by this exact name. It keeps no state
// of its own between inputs, and the table is constant, so the order in which inputs arrive makes
// no difference to what is passed on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The bytes go on unparsed, even when size is 0, and the driver's result becomes the return
    // value.
    return fuzz::decodeWithEach(data, size, decoders);
}
