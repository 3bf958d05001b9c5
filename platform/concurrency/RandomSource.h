#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace korvel {

// Randomness for jitter and shuffles. The system source reads the kernel's cryptographically secure
// generator; secrets still come from platform/crypto.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint64_t nextUInt64() = 0;
    // Uniform in [lo, hi]; lo when hi < lo.
    std::int64_t uniformInt(std::int64_t lo, std::int64_t hi);
    // Uniform in [lo, hi); lo when hi <= lo.
    double uniformDouble(double lo, double hi);

    static RandomSource& shared();
    static void setShared(std::shared_ptr<RandomSource> source);
};

class SystemRandomSource final : public RandomSource {
public:
    std::uint64_t nextUInt64() override;
};

// Deterministic, for tests.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t nextUInt64() override
    {
        std::lock_guard lock(mutex_); // installed as the shared source, it is drawn from on several threads
        return engine_();
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

} // namespace korvel
