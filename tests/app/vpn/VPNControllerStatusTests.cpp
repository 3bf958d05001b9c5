/*
 * Follows the data-plane proof through suspension, start, repeated start and cancel, reading the
 * follower's task and the run's generation along the way. The first suite works on the follower
 * directly; the second goes through a whole controller to set the counter to its last value.
 */
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel;

namespace {

// The proof's start and end on the status follower, built from its rooms.
class DataPlaneProofTaskTest : public TunnelRoomsTest {};

TEST_F(DataPlaneProofTaskTest, StartingAndCancellingTheProofKeepOneTaskAndOneGeneration)
{
    const auto connection = provenTunnel()->connection();
    follower->setDataPlaneAuthenticationSuspended(true);
    follower->startDataPlaneAuthentication(connection);
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), 0u);

    follower->setDataPlaneAuthenticationSuspended(false);
    // The counter goes from 0 to 1 here and to 2 with the start below; a start while a proof is
    // running leaves both the task and the number 2 as they are.
    follower->cancelDataPlaneAuthentication();
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), 1u) << "also without a task";
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());

    follower->startDataPlaneAuthentication(connection);
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), 2u);
    const auto running = follower->dataPlaneAuthenticationTask();
    ASSERT_TRUE(running.isValid());
    follower->startDataPlaneAuthentication(connection);
    EXPECT_EQ(follower->dataPlaneAuthenticationTask(), running);
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), 2u);

    follower->cancelDataPlaneAuthentication();
    EXPECT_TRUE(running.isCancelled());
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
    // Gives the cancelled task turns of the loop in which it could still publish.
    drainEventLoop();
    EXPECT_NE(board.state(), ConnectionState::connected()) << "a cancelled proof publishes nothing";
}

// The proof's generation about to wrap, which only the controller's seam reaches.
class DataPlaneProofGenerationTest : public TunnelRuntimeTest {};

TEST_F(DataPlaneProofGenerationTest, TheGenerationWrapsAtItsEnd)
{
    const auto connection = runningTunnel()->connection();
    // The maximum plus one is 0 in unsigned 64-bit arithmetic, and a proof of generation 0 still
    // has a valid task.
    testAccess(*controller).arrangeDataPlaneAuthenticationGeneration(std::numeric_limits<std::uint64_t>::max());
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u) << "the counter wraps";
    EXPECT_TRUE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
}

} // namespace
