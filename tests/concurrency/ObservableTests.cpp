#include "platform/observable/ObservableObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

class Counter : public ObservableObject {
public:
    Published<int> value{this, "value", 0};
};

TEST(Observable, EveryAssignmentNotifiesWillChangeBeforeStoreThenDidChange)
{
    Counter counter;
    std::vector<std::string> events;
    QObject::connect(&counter, &ObservableObject::objectWillChange,
                     [&] { events.push_back("will:" + std::to_string(counter.value.get())); });
    QObject::connect(&counter, &ObservableObject::didChange, [&](const QString& name) {
        events.push_back("did:" + name.toStdString() + "=" + std::to_string(counter.value.get()));
    });

    counter.value = 3;
    counter.value = 3; // an equal value still notifies
    counter.value.mutate([](int& v) { v += 1; });

    EXPECT_EQ(events,
              (std::vector<std::string>{"will:0", "did:value=3", "will:3", "did:value=3", "will:3", "did:value=4"}));
}

} // namespace
} // namespace korvel
