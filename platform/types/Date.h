/*
 * Keeps a point in time as one double of seconds and converts it to and from Unix time by shifting
 * it by a fixed offset. Differences and sums work on the stored seconds directly, so they need no
 * offset.
 */
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace korvel {

using Duration = std::chrono::nanoseconds;

// A point in time kept as seconds since 2001-01-01T00:00:00Z, the reference date of the original platform.
struct Date {
    double secondsSinceReferenceDate = 0;

    static constexpr double referenceDateUnixSeconds = 978307200.0;

    static Date fromReferenceSeconds(double s) { return Date{s}; }
    static Date fromUnixSeconds(double s) { return Date{s - referenceDateUnixSeconds}; }
    // Divides as a double, so the fraction survives: 1500 becomes 1.5 s after the Unix epoch.
    static Date fromUnixMilliseconds(std::int64_t ms) { return fromUnixSeconds(static_cast<double>(ms) / 1000.0); }
    static Date distantPast() { return Date{-63114076800.0}; }
    static Date distantFuture() { return Date{63113904000.0}; }

    double timeIntervalSince1970() const { return secondsSinceReferenceDate + referenceDateUnixSeconds; }
    // Unix milliseconds, rounded toward negative infinity.
    std::int64_t unixMilliseconds() const;
    // Positive when this date is the later one.
    double timeIntervalSince(Date other) const { return secondsSinceReferenceDate - other.secondsSinceReferenceDate; }
    Date addingSeconds(double s) const { return Date{secondsSinceReferenceDate + s}; }
    Date adding(Duration d) const { return addingSeconds(std::chrono::duration<double>(d).count()); }

    // Compares doubles, so a NaN date is unordered and unequal even to itself.
    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

} // namespace korvel
