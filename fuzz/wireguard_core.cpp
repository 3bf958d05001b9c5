// The WireGuard core's receive path and its configuration reader. A peer of our own (the core's handshake in
// the responder role, on loopback) completes one session at the first input; each input then reaches the core
// from that peer as a raw datagram, or as transport data sealed with the session's keys, so the checks of the
// packet inside are reached too; or it is read as a tunnel configuration. A sealed probe that the core must hand
// on follows every datagram: the core handles its socket in order, so the input was handled once it shows.
//
// First byte: 0 a raw datagram, 1 a sealed packet, 2 a configuration (text up to a NUL, then a mark setting).
#include "core/wireguard/CoreConfiguration.h"
#include "core/wireguard/Crypto.h"
#include "core/wireguard/Handshake.h"
#include "core/wireguard/Protocol.h"
#include "core/wireguard/Tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::wg {
namespace {

// abort() makes the fuzzer record the current input as a crash, so this is for faults of the core;
// a set-up that fails goes to brokenHarness().
[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

[[noreturn]] void brokenHarness(const char* what)
{
    std::fprintf(stderr, "fuzz harness: %s\n", what);
    std::exit(2);
}

// The encoded length counts the closing NUL: 32 bytes give 44 characters plus the NUL, so the
// array converts as a C string.
std::string base64(const Key& key)
{
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

// Sets the bits X25519 expects of a private key: the low three and the top one cleared, the second
// highest set. Seed 0x11 gives 0x10 in the first byte and 0x51 in the last.
Key fixedKey(std::uint8_t seed)
{
    Key key{};
    key.fill(seed);
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
    return key;
}

// Lowest byte first, the order of WireGuard's message fields; output() reads the probe's number
// back the same way. 0x0102 is stored as 02 01 00 00.
void put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An ICMP echo request from inside the peer's allowed range, its sequence number telling the probes apart.
std::vector<std::uint8_t> probePacket(std::uint32_t sequence)
{
    std::vector<std::uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[3] = 28;
    packet[8] = 64;
    packet[9] = 1;
    const std::uint8_t source[4] = {10, 64, 0, 1};
    const std::uint8_t destination[4] = {10, 7, 0, 2};
    std::memcpy(&packet[12], source, 4);
    std::memcpy(&packet[16], destination, 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += (std::uint32_t(packet[i]) << 8) | packet[i + 1];
    // Folds the carries back in for the ones' complement checksum. The header sums to 0x9967, so
    // 0x66 and 0x98 are stored, the same for each probe since its number lies outside the header.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    packet[10] = static_cast<std::uint8_t>(~sum >> 8);
    packet[11] = static_cast<std::uint8_t>(~sum);
    packet[20] = 8;
    put32(&packet[24], sequence);
    return packet;
}

// One live session between a started Tunnel and this object as its peer. The sending side alone
// uses counter_ and probes_; output() is called by the core, so lastProbe_, which both sides
// touch, is kept under mutex_.
class Session {
public:
    Session()
    {
        if (sodium_init() < 0)
            brokenHarness("libsodium does not start");
        peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 lets the system choose a free one, and getsockname() reads it back. This must
        // come before the configuration is written, which names that port as the endpoint.
        if (peer_ < 0 || ::bind(peer_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(peer_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            brokenHarness("no loopback socket for the peer");

        const Key localPrivate = fixedKey(0x11);
        const Key peerPrivate = fixedKey(0x22);
        const std::string text =
            R"({"runtimeLane":{"selectedLane":"review_safe_standard"},"reviewSafeBaseline":{"endpoint":{"host":"127.0.0.1","port":)" +
            std::to_string(ntohs(address.sin_port)) + R"(},"interface":{"mtu":1280},"peer":{"publicKey":")" +
            base64(publicKeyOf(peerPrivate)) +
            R"(","allowedIps":["10.64.0.0/10","fd00::/8"],"persistentKeepaliveSeconds":25}},"localWireGuardIdentity":{"privateKey":")" +
            base64(localPrivate) + R"(","publicKey":")" + base64(publicKeyOf(localPrivate)) + R"("}})";
        auto configuration = CoreConfiguration::read(text, nullptr);
        if (!std::holds_alternative<CoreConfiguration>(configuration))
            brokenHarness("the session's configuration is refused");
        Tunnel::Callbacks callbacks;
        callbacks.context = this;
        callbacks.output = [](void* context, const std::uint8_t* packet, std::int32_t size, std::int32_t) {
            static_cast<Session*>(context)->output(packet, static_cast<std::size_t>(size));
        };
        auto started = Tunnel::start(std::get<CoreConfiguration>(configuration), callbacks);
        if (!std::holds_alternative<std::unique_ptr<Tunnel>>(started))
            brokenHarness("the core does not start");
        tunnel_ = std::move(std::get<std::unique_ptr<Tunnel>>(started));

        // The core's first initiation, answered as its peer.
        std::uint8_t message[2048];
        socklen_t coreLength = sizeof core_;
        pollfd descriptor{peer_, POLLIN, 0};
        if (::poll(&descriptor, 1, 10000) != 1)
            brokenHarness("no initiation from the core");
        // Also stores the sender's address in core_, where sendToCore() directs everything from
        // here on.
        const ssize_t received =
            ::recvfrom(peer_, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&core_), &coreLength);
        if (received != static_cast<ssize_t>(initiationSize))
            brokenHarness("the core's first datagram is no initiation");
        Handshake responder(peerPrivate, publicKeyOf(localPrivate), Key{});
        // Verifies the initiation and fills keys_, from which seal() takes the receiver index and
        // the sending key.
        const auto response = responder.consumeInitiation(Bytes(message, initiationSize), 0x4b56,
                                                          std::chrono::steady_clock::now(), keys_);
        if (!response)
            brokenHarness("the core's initiation does not verify");
        // The core has no session until it has this answer, so it must go out before the first
        // sealed probe.
        sendToCore(response->data(), response->size());
        if (!sendProbe())
            brokenHarness("no session with the core");
    }

    void raw(const std::uint8_t* data, std::size_t size)
    {
        sendToCore(data, size);
        afterInput();
    }

    void sealed(const std::uint8_t* data, std::size_t size)
    {
        seal(data, size);
        afterInput();
    }

private:
    void afterInput()
    {
        if (!sendProbe())
            finding("the core stopped handing on its peer's packets");
        // What the core sent back (keepalives, cookie replies) is of no interest.
        std::uint8_t sink[2048];
        while (::recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    void sendToCore(const std::uint8_t* data, std::size_t size)
    {
        ::sendto(peer_, data, size, 0, reinterpret_cast<const sockaddr*>(&core_), sizeof core_);
    }

    // Builds a transport message: type at 0, the core's index at 4, the counter at 8, then the
    // sealed bytes with their tag. Header and nonce must carry the same counter, as the receiver
    // opens with the one it reads. An empty plain text leaves just the tag.
    void seal(const std::uint8_t* plain, std::size_t size)
    {
        std::vector<std::uint8_t> message(transportHeaderSize + size + aeadTagSize, 0);
        message[0] = static_cast<std::uint8_t>(MessageType::transport);
        put32(&message[4], keys_.remoteIndex);
        put64(&message[8], counter_);
        aeadSeal(&message[transportHeaderSize], keys_.sending, counter_, Bytes(plain, size), Bytes());
        // Each message takes a fresh counter: a repeat would reuse a nonce and fall to the
        // receiver's replay check.
        ++counter_;
        sendToCore(message.data(), message.size());
    }

    bool sendProbe()
    {
        // Numbers start at 1, since lastProbe_ starts at 0 and would match a probe numbered 0
        // before it arrived.
        const std::uint32_t sequence = ++probes_;
        const auto packet = probePacket(sequence);
        seal(packet.data(), packet.size());
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so a probe handed on before the lock was taken
        // still counts. The result is false if five seconds pass without it.
        return seen_.wait_for(lock, std::chrono::seconds(5), [&] { return lastProbe_ == sequence; });
    }

    void output(const std::uint8_t* packet, std::size_t size)
    {
        const auto expected = probePacket(0);
        // Sealed inputs that the core accepts can come out here as well. Bytes 0 to 23 are equal
        // in all probes, so a packet of another size or start is ignored.
        if (size != expected.size() || std::memcmp(packet, expected.data(), 24) != 0)
            return;
        std::uint32_t sequence = 0;
        for (int i = 0; i < 4; ++i)
            sequence |= std::uint32_t(packet[24 + i]) << (8 * i);
        std::lock_guard lock(mutex_);
        lastProbe_ = sequence;
        seen_.notify_all();
    }

    int peer_ = -1;
    sockaddr_in core_{};
    SessionKeys keys_;
    std::uint64_t counter_ = 0;
    std::uint32_t probes_ = 0;
    std::unique_ptr<Tunnel> tunnel_;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::uint32_t lastProbe_ = 0;
};

int runInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    // The remainder lets each byte value choose a kind: 3 acts as 0, 4 as 1, 5 as 2.
    switch (data[0] % 3) {
    case 2: {
        const std::string input(reinterpret_cast<const char*>(body), length);
        // After the kind byte, {} NUL 7 gives the text {} and the mark 7. Without a NUL, end is
        // npos, so the whole input is the text and the mark is empty.
        const auto end = input.find('\0');
        const std::string mark = end == std::string::npos ? std::string() : input.substr(end + 1);
        const auto read = CoreConfiguration::read(std::string_view(input).substr(0, end), mark.c_str());
        if (const auto* refusal = std::get_if<StartRefusal>(&read); refusal && refusal->reason.empty())
            finding("a refusal without its reason");
        return 0;
    }
    // The static is built at the first raw or sealed input, so a run of configurations alone needs
    // no handshake.
    default: {
        // Kept for the process: the core's threads run until it exits.
        static Session* const session = new Session();
        if (data[0] % 3 == 0)
            session->raw(body, length);
        else
            session->sealed(body, length);
        return 0;
    }
    }
}

} // namespace
} // namespace korvel::wg

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return korvel::wg::runInput(data, size);
}
