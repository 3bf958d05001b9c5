#include "app/vpn/TunnelStops.h"
#include "tests/app/vpn/PartRoomsTestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace korvel;

namespace {

// The stops built on their own rooms; a tunnel of the fixture's service is connected.
class ReplacingStopPartTest : public PartRoomsTest {
protected:
    ReplacingStopPartTest()
    {
        profiles.installed = installProfile();
        run.adopted(profiles.installed);
        board.state = ConnectionState::connected();
    }
};

// A region switch goes on to its new tunnel only when the old one's stop ended disconnected: a newer intent that
// takes the tunnel while the stop shows disconnecting leaves the stop unfinished, and the switch must hear so.
TEST_F(ReplacingStopPartTest, TheStopSaysWhetherItEndedDisconnected)
{
    struct Case {
        const char* name;
        bool newerIntent;
        bool endedDown;
        ConnectionState shown;
    };
    const Case cases[] = {
        {"the stop runs to its end", false, true, ConnectionState::disconnected()},
        {"a newer intent takes the tunnel", true, false, ConnectionState::disconnecting()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.state = ConnectionState::connected();
        const QMetaObject::Connection watch =
            QObject::connect(&board, &ObservableObject::didChange, &context, [&](const QString& property) {
                if (c.newerIntent && property == "state" && board.state() == ConnectionState::disconnecting())
                    run.raiseOnDemandIntent(OnDemandIntent::bringUp);
            });

        const bool endedDown = runAdvancing(stops.takeDownForReplacement());
        QObject::disconnect(watch);

        EXPECT_EQ(endedDown, c.endedDown);
        EXPECT_EQ(board.state(), c.shown);
    }
}

} // namespace
