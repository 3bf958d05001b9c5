/*
 * Keeps one bit per counter in a ring of 32 words; accept repeats the read-only mayAccept test
 * before it records anything.
 */
#include "core/wireguard/ReplayWindow.h"

#include "core/wireguard/Protocol.h"

namespace korvel::wg {

bool ReplayWindow::mayAccept(std::uint64_t counter) const
{
    if (counter >= rejectAfterMessages)
        return false;
    if (counter > greatest_)
        return true;
    // Cannot wrap: counter is at most greatest_ here.
    if (greatest_ - counter >= window)
        return false;
    return (bitmap_[(counter / 64) % words] & (std::uint64_t(1) << (counter % 64))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter)
{
    if (!mayAccept(counter))
        return false;
    if (counter > greatest_) {
        const std::uint64_t current = greatest_ / 64;
        std::uint64_t diff = counter / 64 - current;
        if (diff > words)
            diff = words;
        // Newly entered words still hold bits of older counters; moving from 100 to 200 clears
        // words 2 and 3.
        for (std::uint64_t i = 1; i <= diff; ++i)
            bitmap_[(current + i) % words] = 0;
        greatest_ = counter;
    }
    bitmap_[(counter / 64) % words] |= std::uint64_t(1) << (counter % 64);
    return true;
}

} // namespace korvel::wg
