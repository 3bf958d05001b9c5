/*
 * Checks that observable members announce each change with a signal before and after the new value
 * is stored, and that the read-only variant can be written only by its owner. The run-time tests
 * log both signals with the value visible at that moment. The access rules are checked at compile
 * time through concepts, so breaking them stops the build.
 */
#include "platform/observable/ObservableObject.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace korvel {
namespace {

class Counter : public ObservableObject {
public:
    // Takes its owner, through which the signals are sent, the name passed to didChange, and the
    // starting value.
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
    // An in-place change counts as one assignment: the first signal still sees 3, the second sees
    // 4.
    counter.value.mutate([](int& v) { v += 1; });

    EXPECT_EQ(events,
              (std::vector<std::string>{"will:0", "did:value=3", "will:3", "did:value=3", "will:3", "did:value=4"}));
}

// The second template argument names the class that may write. raise and triple use the two ways
// of writing, assignment and mutate, from inside that class.
class Meter : public ObservableObject {
public:
    ReadOnlyPublished<int, Meter> level{this, "level", 1};
    void raise() { level = level() + 1; }
    void triple()
    {
        level.mutate([](int& v) { v *= 3; });
    }
};

// For a type where the expression is missing or inaccessible, the concept is false instead of
// causing a compile error. It is evaluated outside Meter, so it sees what a stranger would.
template <class P>
concept Assignable = requires(P& p)
{
    p = 1;
};
template <class P>
concept Settable = requires(P& p)
{
    p.set(1);
};
template <class P>
concept Mutable = requires(P& p)
{
    p.mutate([](int&) {});
};
template <class P>
concept HandsOutSetters = requires(P& p)
{
    p.anyThreadSetter();
};

// Every way of setting a Published value is closed to anyone but the owner; the same checks pass on Published.
static_assert(Assignable<Published<int>> && Settable<Published<int>> && Mutable<Published<int>> &&
              HandsOutSetters<Published<int>>);
// The positive checks on Published matter here: without them a misspelt concept would be false for
// both types, and these lines would pass for the wrong reason.
static_assert(!Assignable<ReadOnlyPublished<int, Meter>> && !Settable<ReadOnlyPublished<int, Meter>>);
static_assert(!Mutable<ReadOnlyPublished<int, Meter>> && !HandsOutSetters<ReadOnlyPublished<int, Meter>>);
// Nor can anyone else reach the writable Published underneath.
static_assert(!std::is_convertible_v<ReadOnlyPublished<int, Meter>&, Published<int>&>);

TEST(Observable, AMemberOnlyItsOwnerWritesNotifiesAsAnyOther)
{
    Meter meter;
    std::vector<std::string> events;
    QObject::connect(&meter, &ObservableObject::objectWillChange,
                     [&] { events.push_back("will:" + std::to_string(meter.level())); });
    QObject::connect(&meter, &ObservableObject::didChange, [&](const QString& name) {
        events.push_back("did:" + name.toStdString() + "=" + std::to_string(meter.level.get()));
    });

    meter.raise();
    meter.triple();

    // Binds through the implicit conversion to a const reference, so readers need no call to
    // get().
    const int& read = meter.level;
    EXPECT_EQ(read, 6);
    EXPECT_STREQ(meter.level.name(), "level");
    // The level goes from 1 to 2 by raise and from 2 to 6 by triple, with each first signal still
    // seeing the old value.
    EXPECT_EQ(events, (std::vector<std::string>{"will:1", "did:level=2", "will:2", "did:level=6"}));
}

} // namespace
} // namespace korvel
