#include "core/wireguard/CryptoPool.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace korvel::wg {

std::size_t CryptoPool::workersFor(unsigned processors)
{
    // The reader and the thread that hands on keep a processor each; the workers may have the rest. How many of
    // them a batch wakes follows its size (begin).
    return processors > 2 ? std::min<std::size_t>(maximumWorkers, processors - 2) : 0;
}

std::size_t CryptoPool::helpersFor(std::size_t count, std::size_t workers)
{
    if (count < minimumParallel)
        return 0;
    return std::min(workers, std::max<std::size_t>(1, count / piecesPerHelper));
}

unsigned CryptoPool::usableProcessors()
{
    // Held to a few processors (a cpuset, taskset), workers sized for the whole machine only add hand-offs.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

CryptoPool::CryptoPool(std::size_t workers)
{
    try {
        for (std::size_t i = 0; i < workers; ++i)
            threads_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
        throw;
    }
}

CryptoPool::~CryptoPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void CryptoPool::begin(std::size_t count, Work work, void* context)
{
    begun_ = {0, count, work, context};
    const std::size_t helpers = helpersFor(count, threads_.size());
    if (helpers == 0)
        return;
    {
        std::lock_guard lock(mutex_);
        begun_.generation = ++generation_;
        if (begun_.generation == 0)
            begun_.generation = ++generation_;
        work_ = work;
        context_ = context;
        count_ = count;
        remaining_.store(count);
        next_.store(std::uint64_t(begun_.generation) << 32);
    }
    // A worker that was not woken but comes by anyway (done with the batch before) joins in all the same.
    for (std::size_t i = 0; i < helpers; ++i)
        wake_.notify_one();
}

void CryptoPool::finish()
{
    const Begun job = std::exchange(begun_, Begun{});
    if (job.generation == 0) {
        for (std::size_t i = 0; i < job.count; ++i)
            job.work(job.context, i);
        return;
    }
    drain(job.generation, job.count, job.work, job.context);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_.load() == 0; });
}

void CryptoPool::drain(std::uint32_t generation, std::size_t count, Work work, void* context)
{
    for (;;) {
        // Claimed only while the counter still belongs to this job: a worker late from an older one must not
        // move it on past pieces nobody would then run.
        std::uint64_t claimed = next_.load();
        std::size_t first;
        do {
            if (std::uint32_t(claimed >> 32) != generation)
                return;
            first = std::size_t(claimed & 0xffffffffu);
            if (first >= count)
                return;
        } while (!next_.compare_exchange_weak(claimed, claimed + chunk));
        const std::size_t end = std::min(count, first + chunk);
        for (std::size_t i = first; i < end; ++i)
            work(context, i);
        if (remaining_.fetch_sub(end - first) == end - first) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
}

void CryptoPool::workerLoop()
{
    std::uint32_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
            return;
        seen = generation_;
        const Work work = work_;
        void* const context = context_;
        const std::size_t count = count_;
        lock.unlock();
        drain(seen, count, work, context);
        lock.lock();
    }
}

} // namespace korvel::wg
