#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::wg {

// Spreads the independent pieces of one batch (the seal or open of one datagram each) over the calling
// thread and a few workers, and returns when all are done, so whatever the caller does next keeps the
// batch's order. Pieces are claimed in small chunks: a worker that wakes late leaves its share to the
// others. Batches below `minimumParallel` run on the caller alone. Nothing is allocated per batch. One
// caller at a time, and one batch at a time: begin hands it to the workers and returns, so the caller can do
// something else meanwhile; finish joins in and returns when all of it is done.
class CryptoPool {
public:
    using Work = void (*)(void* context, std::size_t index);
    static constexpr std::size_t minimumParallel = 8;
    static constexpr std::size_t chunk = 4;
    // A batch wakes a worker per this many pieces (at least one): a small one is done before more would be awake.
    static constexpr std::size_t piecesPerHelper = 16;
    static constexpr std::size_t maximumWorkers = 6;

    // Workers for `processors` the process may use: none on one or two, else all but two, at most maximumWorkers.
    static std::size_t workersFor(unsigned processors);
    // Workers a batch of `count` pieces wakes.
    static std::size_t helpersFor(std::size_t count, std::size_t workers);
    // The processors the calling thread may run on (its affinity), at least one.
    static unsigned usableProcessors();

    // Throws std::system_error when a thread cannot start.
    explicit CryptoPool(std::size_t workers);
    ~CryptoPool();
    CryptoPool(const CryptoPool&) = delete;
    CryptoPool& operator=(const CryptoPool&) = delete;

    void run(std::size_t count, Work work, void* context)
    {
        begin(count, work, context);
        finish();
    }
    // `context` must stay valid until finish returns.
    void begin(std::size_t count, Work work, void* context);
    void finish();
    std::size_t workers() const { return threads_.size(); }

private:
    void workerLoop();
    // Claims and runs chunks of job `generation` until none is left.
    void drain(std::uint32_t generation, std::size_t count, Work work, void* context);

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool stopping_ = false;
    std::uint32_t generation_ = 0; // under mutex_
    Work work_ = nullptr;
    void* context_ = nullptr;
    std::size_t count_ = 0;
    // The batch begun and not yet finished: the caller's own.
    struct Begun {
        std::uint32_t generation = 0; // 0: on the caller alone
        std::size_t count = 0;
        Work work = nullptr;
        void* context = nullptr;
    } begun_;
    // The job's generation in the high half, the next unclaimed piece in the low half: a worker still busy
    // with an older job cannot claim a piece of the new one.
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::size_t> remaining_{0};
    std::vector<std::thread> threads_;
};

} // namespace korvel::wg
