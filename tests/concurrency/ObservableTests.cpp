#include "platform/observable/ObservableObject.h"
#include "platform/observable/OwnedPublished.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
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

class Meter : public ObservableObject {
public:
    ReadOnlyPublished<int, Meter> level{this, "level", 1};
    void raise() { level = level() + 1; }
    void triple()
    {
        level.mutate([](int& v) { v *= 3; });
    }
};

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

static_assert(Assignable<Published<int>> && Settable<Published<int>> && Mutable<Published<int>>);
static_assert(!Assignable<ReadOnlyPublished<int, Meter>> && !Settable<ReadOnlyPublished<int, Meter>>);
static_assert(!Mutable<ReadOnlyPublished<int, Meter>> && !HandsOutSetters<ReadOnlyPublished<int, Meter>>);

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

    const int& read = meter.level;
    EXPECT_EQ(read, 6);
    EXPECT_STREQ(meter.level.name(), "level");
    EXPECT_EQ(events, (std::vector<std::string>{"will:1", "did:level=2", "will:2", "did:level=6"}));
}

class Owner : public ObservableObject {
public:
    OwnedPublished<Owner, int> value{this, "value", 1};
    void raise()
    {
        value = value() + 1;
        value.mutate([](int& v) { v *= 10; });
    }
};

template <class V>
concept settable = requires(V& v)
{
    v.set(2);
};
template <class V>
concept mutable_ = requires(V& v)
{
    v.mutate([](int&) {});
};
template <class V>
concept threadSettable = requires(V& v)
{
    v.anyThreadSetter();
};

// Every way of setting a Published value is closed to anyone but the owner; the same checks pass on Published.
static_assert(std::is_assignable_v<Published<int>&, int> && settable<Published<int>> && mutable_<Published<int>> &&
              threadSettable<Published<int>>);
static_assert(!std::is_assignable_v<OwnedPublished<Owner, int>&, int>);
static_assert(!settable<OwnedPublished<Owner, int>>);
static_assert(!mutable_<OwnedPublished<Owner, int>>);
static_assert(!threadSettable<OwnedPublished<Owner, int>>);
static_assert(!std::is_convertible_v<OwnedPublished<Owner, int>&, Published<int>&>);

TEST(Observable, AnOwnedValueIsReadByEveryoneAndNotifiesAsPublishedDoes)
{
    Owner owner;
    std::vector<std::string> events;
    QObject::connect(&owner, &ObservableObject::didChange, [&](const QString& name) {
        events.push_back(name.toStdString() + "=" + std::to_string(owner.value.get()));
    });

    owner.raise();

    const int& read = owner.value;
    EXPECT_EQ(read, 20);
    EXPECT_EQ(owner.value(), 20);
    EXPECT_STREQ(owner.value.name(), "value");
    EXPECT_EQ(events, (std::vector<std::string>{"value=2", "value=20"}));
}

} // namespace
} // namespace korvel
