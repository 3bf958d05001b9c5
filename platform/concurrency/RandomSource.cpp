#include "platform/concurrency/RandomSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace korvel {

namespace {

std::mutex& sharedSourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<RandomSource>& sharedSourceSlot()
{
    static std::shared_ptr<RandomSource> source;
    return source;
}

} // namespace

std::int64_t RandomSource::uniformInt(std::int64_t lo, std::int64_t hi)
{
    if (hi <= lo) {
        return lo;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span == std::numeric_limits<std::uint64_t>::max()) {
        return static_cast<std::int64_t>(nextUInt64());
    }
    const std::uint64_t range = span + 1;
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
    std::uint64_t value = nextUInt64();
    while (value >= limit) {
        value = nextUInt64();
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + value % range);
}

double RandomSource::uniformDouble(double lo, double hi)
{
    if (!(hi > lo)) {
        return lo;
    }
    const double unit = static_cast<double>(nextUInt64() >> 11) * 0x1.0p-53; // [0, 1)
    const double value = lo + (hi - lo) * unit;
    return value < hi ? value : std::nextafter(hi, lo); // rounding may reach hi
}

namespace {

std::shared_ptr<RandomSource> installedSource()
{
    std::lock_guard lock(sharedSourceMutex());
    auto& slot = sharedSourceSlot();
    if (!slot) {
        slot = std::make_shared<SystemRandomSource>();
    }
    return slot;
}

// What RandomSource::shared() returns: one object for the life of the process that forwards each call to
// the source installed at that moment, holding it for the call, so a thread may keep the reference while
// another installs a new source.
class InstalledRandomSource final : public RandomSource {
public:
    std::uint64_t nextUInt64() override { return installedSource()->nextUInt64(); }
};

} // namespace

RandomSource& RandomSource::shared()
{
    static auto* installed = new InstalledRandomSource();
    return *installed;
}

void RandomSource::setShared(std::shared_ptr<RandomSource> source)
{
    std::shared_ptr<RandomSource> previous; // destroyed outside the lock
    std::lock_guard lock(sharedSourceMutex());
    previous = std::exchange(sharedSourceSlot(), std::move(source));
}

std::uint64_t SystemRandomSource::nextUInt64()
{
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof(value)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(value) - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno != EINTR)
            std::abort(); // the kernel's generator is always there on the kernels we run on
    }
    return value;
}

} // namespace korvel
