#include "extension/core/TunnelByteCounters.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/core/TunnelRuntimeStatus.h"

#include <gtest/gtest.h>

using namespace korvel;

TEST(TunnelRuntimeStatus, RawTextsRoundTripExactly)
{
    for (TunnelRuntimeStatus status : allCases<TunnelRuntimeStatus>())
        EXPECT_EQ(fromRawValue<TunnelRuntimeStatus>(rawValue(status)), status);
    EXPECT_EQ(allCases<TunnelRuntimeStatus>().size(), 7u);
    EXPECT_EQ(rawValue(TunnelRuntimeStatus::reconnecting), "reconnecting");
    EXPECT_FALSE(fromRawValue<TunnelRuntimeStatus>("Running"));
    EXPECT_FALSE(fromRawValue<TunnelRuntimeStatus>(""));
}

TEST(TunnelByteCounters, CodingRequiresAllFourCounts)
{
    EXPECT_EQ(writeJson(TunnelByteCounters{}.encode()), R"({"packetsIn":0,"packetsOut":0,"bytesIn":0,"bytesOut":0})");
    const TunnelByteCounters counters{1, 2, 3, 18446744073709551615ull};
    EXPECT_EQ(decodeJson<TunnelByteCounters>(counters.encode()), counters);
    EXPECT_THROW(decodeJson<TunnelByteCounters>(R"({"packetsIn":0,"packetsOut":0,"bytesIn":0})"), DecodingError);
    EXPECT_THROW(decodeJson<TunnelByteCounters>(R"({"packetsIn":0,"packetsOut":0,"bytesIn":0,"bytesOut":1.5})"),
                 DecodingError);
    EXPECT_EQ(counters.adding({1, 1, 1, 1}), (TunnelByteCounters{2, 3, 4, 0}));
}

TEST(TunnelCoreError, CodesFollowTheirTextsAndReasonsStayOut)
{
    EXPECT_EQ(TunnelCoreError::nativeBridgeStartFailed(-1).errorDescription(),
              "Protection did not start successfully. Code: -1.");
    EXPECT_EQ(TunnelCoreError::nativeBridgeCountersFailed(7).errorDescription(),
              "Connection activity could not be refreshed. Code: 7.");
    EXPECT_EQ(TunnelCoreError::runtimePolicyRejected("unknown runtime lane").errorDescription(),
              TunnelCoreError::runtimePolicyRejected("flexible-port runtime missing").errorDescription());
}
