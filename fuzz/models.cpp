// Configuration and status models and the tunnel runtime records.
// Every record decodes the input or refuses it with a decoding error; a decoded record survives encode and
// decode.
#include "fuzz/FuzzSupport.h"

#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/CustomerSupportTicket.h"
#include "shared/models/Entitlement.h"
#include "shared/models/PrivateIPStatus.h"
#include "shared/models/TunnelCamouflagePolicy.h"
#include "shared/models/TunnelConnectionStrategy.h"
#include "shared/models/TunnelCoreArtifactRequest.h"
#include "shared/models/TunnelDNSConfiguration.h"
#include "shared/models/TunnelDNSPolicy.h"
#include "shared/models/TunnelFallback.h"
#include "shared/models/TunnelPrivacyPolicy.h"
#include "shared/models/TunnelProtectionEvidence.h"
#include "shared/models/TunnelResiliencePolicy.h"
#include "shared/models/TunnelReviewSafeBaselineProfile.h"
#include "shared/models/TunnelRoutePolicy.h"
#include "shared/models/TunnelRuntimeIdentity.h"
#include "shared/models/TunnelRuntimeLaneSelection.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/models/VPNRegion.h"
#include "shared/models/XrayRealityConfiguration.h"
#include "shared/tunnel/IPv4TunnelPolicy.h"
#include "shared/tunnel/IPv6TunnelPolicy.h"
#include "shared/tunnel/KillSwitchPolicy.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelCoreArtifact.h"
#include "shared/tunnel/TunnelCoreProductionPlan.h"
#include "shared/tunnel/TunnelCoreProfile.h"
#include "shared/tunnel/TunnelDataPlanePolicy.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"
#include "shared/tunnel/TunnelNodeSelectionPolicy.h"
#include "shared/tunnel/TunnelSelectedRuntime.h"

#include <array>

using namespace korvel;

namespace {

constexpr std::array<fuzz::RecordDecoder, 82> decoders = {
    &fuzz::decodeAndRoundTrip<ServiceCreditStatus>,
    &fuzz::decodeAndRoundTrip<RefundStatus>,
    &fuzz::decodeAndRoundTrip<SupportServiceStatus>,
    &fuzz::decodeAndRoundTrip<AccountServiceStatus>,
    &fuzz::decodeAndRoundTrip<ClientDirectDownloadReadiness>,
    &fuzz::decodeAndRoundTrip<ClientRuntimeReadiness>,
    &fuzz::decodeAndRoundTrip<ClientReleaseAvailability>,
    &fuzz::decodeAndRoundTrip<ReleaseURLs>,
    &fuzz::decodeAndRoundTrip<ClientRelease>,
    &fuzz::decodeAndRoundTrip<ClientReleaseResponse>,
    &fuzz::decodeAndRoundTrip<CustomerExperienceLinks>,
    &fuzz::decodeAndRoundTrip<CustomerExperienceRelease>,
    &fuzz::decodeAndRoundTrip<CustomerJourneyStep>,
    &fuzz::decodeAndRoundTrip<CustomerExperiencePillar>,
    &fuzz::decodeAndRoundTrip<TrustProof>,
    &fuzz::decodeAndRoundTrip<ProtectionCapability>,
    &fuzz::decodeAndRoundTrip<MarketAssurance>,
    &fuzz::decodeAndRoundTrip<CustomerClaimEvidenceItem>,
    &fuzz::decodeAndRoundTrip<CustomerClaimEvidence>,
    &fuzz::decodeAndRoundTrip<CustomerExperience>,
    &fuzz::decodeAndRoundTrip<CustomerSupportMessage>,
    &fuzz::decodeAndRoundTrip<CustomerSupportTicket>,
    &fuzz::decodeAndRoundTrip<Entitlement>,
    &fuzz::decodeAndRoundTrip<PrivateIPAssignment>,
    &fuzz::decodeAndRoundTrip<PrivateIPStatus>,
    &fuzz::decodeAndRoundTrip<TunnelCamouflagePolicy>,
    &fuzz::decodeAndRoundTrip<TunnelConfiguration>,
    &fuzz::decodeAndRoundTrip<TunnelProtocolLane>,
    &fuzz::decodeAndRoundTrip<TunnelProbeStep>,
    &fuzz::decodeAndRoundTrip<TunnelFailureDetection>,
    &fuzz::decodeAndRoundTrip<TunnelRecoveryPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelConnectionStrategy>,
    &fuzz::decodeAndRoundTrip<TunnelCoreArtifactRequest::Manifest>,
    &fuzz::decodeAndRoundTrip<TunnelCoreArtifactRequest>,
    &fuzz::decodeAndRoundTrip<TunnelDNSConfiguration>,
    &fuzz::decodeAndRoundTrip<TunnelDNSShieldPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelDNSPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelFallback>,
    &fuzz::decodeAndRoundTrip<TunnelPrivacyPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelProtectionEvidenceItem>,
    &fuzz::decodeAndRoundTrip<TunnelProtectionEvidence>,
    &fuzz::decodeAndRoundTrip<TunnelSamePathAdaptationPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelProbeSecurityPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelFailoverPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelResilienceCamouflagePolicy>,
    &fuzz::decodeAndRoundTrip<TunnelResilienceEvidenceGate>,
    &fuzz::decodeAndRoundTrip<TunnelResiliencePolicy>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafeEndpoint>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafeInterface>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafePeer>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafePrivacy>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafeProductionEvidence>,
    &fuzz::decodeAndRoundTrip<TunnelReviewSafeBaselineProfile>,
    &fuzz::decodeAndRoundTrip<TunnelRoutePolicy>,
    &fuzz::decodeAndRoundTrip<TunnelRuntimeIdentity>,
    &fuzz::decodeAndRoundTrip<TunnelRuntimeLaneSelection>,
    &fuzz::decodeAndRoundTrip<VPNConnectionPreferences>,
    &fuzz::decodeAndRoundTrip<VPNRegion>,
    &fuzz::decodeAndRoundTrip<XrayRegisteredConfiguration>,
    &fuzz::decodeAndRoundTrip<XrayRealityConfiguration>,
    &fuzz::decodeAndRoundTrip<IPv4TunnelPolicy>,
    &fuzz::decodeAndRoundTrip<IPv6TunnelPolicy>,
    &fuzz::decodeAndRoundTrip<KillSwitchPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelCoreArtifact>,
    &fuzz::decodeAndRoundTrip<TunnelLaneCoreArtifacts>,
    &fuzz::decodeAndRoundTrip<TunnelCoreLaneRequirement>,
    &fuzz::decodeAndRoundTrip<TunnelCoreProductionPlan>,
    &fuzz::decodeAndRoundTrip<TunnelAuthenticatedCanaryConfiguration>,
    &fuzz::decodeAndRoundTrip<PacketBridgeConfiguration>,
    &fuzz::decodeAndRoundTrip<XrayRuntimeProfile>,
    &fuzz::decodeAndRoundTrip<TunnelCoreProfile>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlaneRuntimeAck>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlaneLeaseSet>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlaneFailoverBudget>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlanePrivacy>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlaneXrayRuntimeProfile>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlanePathBinding>,
    &fuzz::decodeAndRoundTrip<TunnelDataPlanePolicy>,
    &fuzz::decodeAndRoundTrip<TunnelIssuanceCancellationBinding>,
    &fuzz::decodeAndRoundTrip<TunnelNodeSelectionPolicy>,
    &fuzz::decodeAndRoundTrip<TunnelSelectedRuntimeEndpoint>,
    &fuzz::decodeAndRoundTrip<TunnelSelectedRuntime>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::decodeWithEach(data, size, decoders);
}
