#include "tests/app/vpn/TunnelRuntimeTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel;

namespace {

// The proof's generation about to wrap, which only the controller's seam reaches; the rest of the status
// following is tested on its rooms (StatusFollowerPartTests.cpp).
class DataPlaneProofGenerationTest : public TunnelRuntimeTest {};

TEST_F(DataPlaneProofGenerationTest, StartingAndCancellingTheProofKeepOneTaskAndOneGeneration)
{
    provenTunnel();
    const auto connection = testAccess(*controller).run().manager()->connection();
    controller->setDataPlaneAuthenticationSuspended(true);
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u);

    controller->setDataPlaneAuthenticationSuspended(false);
    testAccess(*controller).status().cancelDataPlaneAuthentication();
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 1u) << "also without a task";
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());

    testAccess(*controller).arrangeDataPlaneAuthenticationGeneration(std::numeric_limits<std::uint64_t>::max());
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u) << "the counter wraps";
    const auto running = testAccess(*controller).status().dataPlaneAuthenticationTask();
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_EQ(testAccess(*controller).status().dataPlaneAuthenticationTask(), running);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u);

    testAccess(*controller).status().cancelDataPlaneAuthentication();
    EXPECT_TRUE(running.isCancelled());
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    drainEventLoop();
    EXPECT_NE(controller->state(), ConnectionState::connected()) << "a cancelled proof publishes nothing";
}

} // namespace
