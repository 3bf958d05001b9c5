#pragma once

#include "app/vpn/VPNController.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace korvel {

// Ends a controller's background tasks (the protection repair, the pause timer, the data-plane proof) as a quit
// would, and waits for them; true once each has ended.
inline bool endBackgroundTasks(VPNController& controller)
{
    const std::vector<TaskHandle> tasks = testAccess(controller).cancelBackgroundTasks();
    return runEventLoopUntil([&] {
        return std::all_of(tasks.begin(), tasks.end(),
                           [](const TaskHandle& task) { return !task.isValid() || task.isFinished(); });
    });
}

// Ends a test controller's background tasks before it goes, as a quit would, so no task sleeps on past its test.
inline void retireTestController(std::unique_ptr<VPNController>& controller)
{
    if (!controller)
        return;
    endBackgroundTasks(*controller);
    controller.reset();
}

} // namespace korvel
