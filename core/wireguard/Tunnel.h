#pragma once

#include "core/KorvelTunnelCoreABI.h"
#include "core/wireguard/CoreConfiguration.h"
#include "core/wireguard/Datagrams.h"
#include "core/wireguard/Handshake.h"
#include "core/wireguard/ReplayWindow.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace korvel::wg {

class CryptoPool;

// One WireGuard peer over one UDP socket: a reader that only takes datagrams from the socket, a receive thread that
// has them opened on its pool and delivers them in order, a timer thread, and a send queue whose workers seal what
// the writers queued and whose senders hand it to the kernel in batches, each inner flow on one sender. Callbacks
// never run while `mutex_` is held.
class Tunnel {
public:
    struct Callbacks {
        void* context = nullptr;
        KorvelTunnelCoreOutputCallback output = nullptr;
        KorvelTunnelCoreEventCallback event = nullptr;
        // Instead of `output`: each delivered batch in one call, its bytes lent until given back.
        KorvelTunnelCoreLentOutputCallback lentOutput = nullptr;
    };

    static std::variant<std::unique_ptr<Tunnel>, StartRefusal> start(const CoreConfiguration& configuration,
                                                                     Callbacks callbacks);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    std::int32_t writePacket(const std::uint8_t* packet, std::int32_t length, std::int32_t family);
    // Takes the packets in order under one lock; answers how many were accepted, and `status` gets the
    // refused packet's writePacket result.
    std::int32_t writePackets(const std::uint8_t* const* packets, const std::int32_t* lengths,
                              const std::int32_t* families, std::int32_t count, std::int32_t& status);
    // The next slots of the send queue for the caller to write packets into, and the writers' lock held until
    // returnSlots, which the same thread calls next. `capacity` gets the room for each packet.
    std::int32_t lendSlots(std::int32_t wanted, std::uint8_t** slots, std::int32_t& capacity);
    // Seals and queues the lent slots' packets (`lengths`, 0 for a slot left unused), each judged as writePacket
    // would, with `statuses` getting each one's result; a refused one is left out. Answers how many were taken.
    std::int32_t returnSlots(const std::int32_t* lengths, const std::int32_t* families, std::int32_t count,
                             std::int32_t* statuses);
    void stop();
    void counters(std::uint64_t* slots) const;
    std::int32_t requestMemorySnapshot();
    // A batch the lent output handed over, given back once by each holder it named.
    static void giveBack(void* batch);

    // Moves the tunnel's clock forward and waits for one timer pass (test builds only).
    void advanceClock(Duration by);

private:
    struct Keypair {
        SessionKeys keys;
        TimePoint created;
        std::atomic<std::uint64_t> sendCounter{0};
        ReplayWindow replay; // receive thread only
    };
    using KeypairPtr = std::shared_ptr<Keypair>;

    // Work gathered under the lock and done after it is released.
    struct Deferred {
        std::vector<std::string> events;
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::vector<std::vector<std::uint8_t>> packets; // to encrypt with `keypair`
        KeypairPtr keypair;
        bool keepalive = false;
        bool wake = false;
    };

    Tunnel(const CoreConfiguration& configuration, Callbacks callbacks, int socket, int wakeFd);

    TimePoint now() const;
    void readLoop();
    void receiveLoop();
    void timerLoop();
    // One pass of the protocol timers; answers when the next one is due (TimePoint::max(): none).
    TimePoint tick(TimePoint now);
    // The earliest moment a timer is due, and the timer woken when that is sooner than it planned. The caller
    // holds mutex_; every locked section that sets a timer ends with rescheduleLocked.
    TimePoint nextDeadlineLocked(TimePoint now) const;
    void rescheduleLocked(TimePoint now);
    void handleDatagram(std::uint8_t* data, std::size_t size, TimePoint now);
    void handleInitiation(Bytes message, TimePoint now, Deferred& deferred);
    // One datagram as read, and what opening it found.
    struct Received {
        std::uint8_t* data;
        std::size_t size;
        KeypairPtr keypair;
        std::uint64_t counter;
        bool opened;
    };
    static bool isTransport(const Received& r);
    void handleReceived(std::vector<Received>& received);
    // A run of transport messages: looked up and checked, opened on the receive pool, then checked against the
    // replay window in arrival order, applied to the session and delivered. One run is opened at a time.
    struct Opening {
        Received* entries = nullptr;
        std::size_t count = 0;
        TimePoint at{};
        bool wholeRead = false; // the run is the oldest read the reader handed over, given back once delivered
    };
    // Reads the reader filled and the receive thread has not given back yet, in the order they were read.
    struct Reads;
    void handleTransports(Received* entries, std::size_t count, TimePoint now);
    void beginOpening(Received* entries, std::size_t count, TimePoint now, bool wholeRead = false);
    Opening awaitOpened();
    void deliverOpened(const Opening& opened);
    void settle(const Opening& opened);
    void completeOpening();
    // The oldest read taken goes back to the reader.
    void giveBackRead();
    // The length of an opened message's packet when it is whole and from an allowed source, else 0 (counted as
    // dropped).
    std::size_t deliverable(const std::uint8_t* body, std::size_t plainSize, std::int32_t& family);
    void finish(Deferred& deferred);
    void wakeTimer();

    bool usable(const KeypairPtr& keypair, TimePoint now) const;
    void beginInitiation(TimePoint now, Deferred& deferred);
    void noteSent(TimePoint now, bool data);
    void newSession(KeypairPtr keypair, TimePoint now);
    // Queues `count` packets (`packetAt(i)` gives each) for sealing under the keypair; answers how many were taken
    // before its counter ran out.
    template <typename PacketAt> std::size_t seal(Keypair& keypair, std::size_t count, PacketAt&& packetAt);
    // Writes a transport message for the packet into `out` (in place when the packet is there already) and asks for
    // it to be sealed; 0 when it does not fit, and `exhausted` once the keypair's counter ran out.
    std::size_t frameTransport(Keypair& keypair, std::uint8_t* out, Bytes packet, SendQueue::Seal& request,
                               bool& exhausted);
    // The writePacket result for one packet.
    std::int32_t refusal(const std::uint8_t* packet, std::int32_t length, std::int32_t family) const;
    // The keypair to seal `count` packets under, with the rekey and keepalive timers noted as for data sent; none
    // while there is no usable session, and the packets are staged for the next one.
    template <typename PacketAt> KeypairPtr keypairForSending(std::size_t count, PacketAt&& packetAt);
    void send(const std::uint8_t* data, std::size_t size);
    void emit(const std::string& json) const;

    const Callbacks callbacks_;
    const int socket_;
    const int wakeFd_;
    const std::size_t mtu_;
    const Duration persistentKeepalive_;
    const AllowedIPs allowedIPs_;
    const std::uint16_t endpointPort_;
    std::vector<std::uint8_t> endpointAddress_; // address and port bytes, what a cookie is bound to

    mutable std::mutex mutex_;
    Handshake handshake_;
    KeypairPtr current_, previous_, next_;
    bool handshakeWanted_ = false;
    bool handshakeInFlight_ = false;
    int initiationsSent_ = 0;
    TimePoint attemptStarted_{};
    TimePoint retransmitAt_{};
    std::optional<TimePoint> lastInitiationAt_;
    std::optional<TimePoint> lastInitiationConsumed_;
    std::optional<TimePoint> underLoadUntil_;
    std::optional<TimePoint> keepaliveAt_;
    std::optional<TimePoint> newHandshakeAt_;
    std::optional<TimePoint> persistentKeepaliveAt_;
    std::optional<TimePoint> zeroKeysAt_;
    std::deque<std::vector<std::uint8_t>> staged_;
    // When the timer thread means to wake next; it sleeps until then, not on a fixed period.
    TimePoint plannedTick_ = TimePoint::max();

    std::mutex timerMutex_;
    std::condition_variable timerCv_;
    std::condition_variable tickDoneCv_;
    bool stopping_ = false;
    bool timerWake_ = false;
    std::uint64_t ticksRequested_ = 0;
    std::uint64_t ticksDone_ = 0;
    std::atomic<std::int64_t> clockOffsetMs_{0};
    const TimePoint epoch_ = std::chrono::steady_clock::now();
    std::unique_ptr<SendQueue> sendQueue_;
    std::unique_ptr<CryptoPool> receivePool_;
    std::unique_ptr<Reads> reads_;
    // Receive thread only: the run being opened, and the lent output's arrays for one call.
    Opening opening_;
    std::vector<const std::uint8_t*> lentPackets_;
    std::vector<std::int32_t> lentLengths_, lentFamilies_;
    std::uint64_t threads_ = 4;
    std::thread reader_;
    std::thread receiver_;
    std::thread timer_;
    bool stopped_ = false;

    // Under the send queue's writers' lock, from lendSlots to returnSlots: where the lent slots' packets are.
    static constexpr std::size_t maxLent = 256;
    std::array<std::uint8_t*, maxLent> slotBodies_{};
    std::array<std::size_t, maxLent> slotLengths_{};

    std::atomic<std::uint64_t> packetsIn_{0}, packetsOut_{0}, bytesIn_{0}, bytesOut_{0};
    std::atomic<std::uint64_t> handshakes_{0}, droppedReplayed_{0}, droppedUnauthenticated_{0}, droppedNotAllowed_{0},
        droppedMalformed_{0};
};

} // namespace korvel::wg
