// The WireGuard core's encrypt-and-send path (WritePacket through the C entry point on an established
// session) against the floor: a bare ChaCha20-Poly1305 seal loop over packets of the same size.
#include "core/KorvelTunnelCoreABI.h"
#include "core/wireguard/Handshake.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvel::wg;

constexpr std::size_t packetSize = 1280;

std::string base64(const Key& key)
{
    char out[64];
    sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

std::vector<std::uint8_t> ipv4Packet()
{
    std::vector<std::uint8_t> p(packetSize, 0xab);
    p[0] = 0x45;
    p[2] = packetSize >> 8;
    p[3] = packetSize & 0xff;
    return p;
}

void noOutput(void*, const std::uint8_t*, std::int32_t, std::int32_t) {}

void countEvent(void* context, const char* json)
{
    if (std::string(json).find("handshake-complete") != std::string::npos)
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

void BM_SealFloor(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium");
    std::vector<std::uint8_t> packet = ipv4Packet();
    std::vector<std::uint8_t> out(16 + packetSize + 16);
    std::uint8_t key[32] = {1};
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 16, nullptr, packet.data(), packet.size(), nullptr, 0,
                                                  nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
}
BENCHMARK(BM_SealFloor);

// Sealing one transport message of 1392 bytes: libsodium against libcrypto with its context kept, and the
// core's own PacketAead (which should be the faster of the two). Run with --benchmark_repetitions to alternate.
constexpr std::size_t aeadPacketSize = 1392;

void BM_AeadSealLibsodium(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    std::vector<std::uint8_t> packet(aeadPacketSize, 0xab), out(aeadPacketSize + 16);
    std::uint8_t key[32] = {1};
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, packet.data(), packet.size(), nullptr, 0,
                                                  nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(aeadPacketSize));
}
BENCHMARK(BM_AeadSealLibsodium);

void BM_AeadSealLibcrypto(benchmark::State& state)
{
    std::vector<std::uint8_t> packet(aeadPacketSize, 0xab), out(aeadPacketSize + 16);
    std::uint8_t key[32] = {1};
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context || EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1)
        return state.SkipWithError("libcrypto");
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        int length = 0;
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(context, out.data(), &length, packet.data(), static_cast<int>(packet.size()));
        EVP_EncryptFinal_ex(context, out.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + aeadPacketSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(aeadPacketSize));
    EVP_CIPHER_CTX_free(context);
}
BENCHMARK(BM_AeadSealLibcrypto);

void BM_AeadSealCore(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    std::vector<std::uint8_t> packet(aeadPacketSize, 0xab), out(aeadPacketSize + 16);
    PacketAead aead;
    const Key key{1};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        aead.seal(out.data(), key, counter++, Bytes(packet.data(), packet.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(aeadPacketSize));
}
BENCHMARK(BM_AeadSealCore);

// The same seal plus one send() per packet on a connected loopback UDP socket: what any userspace tunnel
// pays per packet before its own work.
void BM_SealAndSendFloor(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
    connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<std::uint8_t> packet = ipv4Packet();
    std::vector<std::uint8_t> datagram(16 + packetSize + 16);
    std::uint8_t key[32] = {1};
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        crypto_aead_chacha20poly1305_ietf_encrypt(datagram.data() + 16, nullptr, packet.data(), packet.size(), nullptr,
                                                  0, nullptr, nonce, key);
        send(out, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
    close(out);
    close(sink);
}
BENCHMARK(BM_SealAndSendFloor);

// A responder on a loopback socket completes one handshake with the core; afterwards its socket only
// swallows the core's datagrams.
void BM_CoreWritePacket(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    void* library = dlopen(KORVEL_WG_RELEASE_CORE, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return state.SkipWithError("core library missing");
    auto start = reinterpret_cast<KorvelTunnelCoreStartFunction>(dlsym(library, "KorvelTunnelCoreStart"));
    auto write = reinterpret_cast<KorvelTunnelCoreWritePacketFunction>(dlsym(library, "KorvelTunnelCoreWritePacket"));
    auto stop = reinterpret_cast<KorvelTunnelCoreStopFunction>(dlsym(library, "KorvelTunnelCoreStop"));

    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);

    const Key peerPrivate = generatePrivateKey();
    const Key corePrivate = generatePrivateKey();
    const std::string configuration =
        R"({"runtimeLane":{"selectedLane":"review_safe_standard"},"reviewSafeBaseline":{"endpoint":{"host":"127.0.0.1","port":)" +
        std::to_string(ntohs(address.sin_port)) + R"(},"interface":{"mtu":1420},"peer":{"publicKey":")" +
        base64(publicKeyOf(peerPrivate)) + R"(","allowedIps":["0.0.0.0/0"],"persistentKeepaliveSeconds":0}},)" +
        R"("localWireGuardIdentity":{"privateKey":")" + base64(corePrivate) + R"(","publicKey":")" +
        base64(publicKeyOf(corePrivate)) + R"("}})";
    std::atomic<int> handshakes{0};
    void* handle = nullptr;
    if (start(configuration.c_str(), &handshakes, noOutput, countEvent, &handle) != 0) {
        close(peer);
        return state.SkipWithError("core did not start");
    }

    Handshake responder(peerPrivate, publicKeyOf(corePrivate), Key{});
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    pollfd pfd{peer, POLLIN, 0};
    while (handshakes.load() == 0 && poll(&pfd, 1, 5000) > 0) {
        const ssize_t n =
            recvfrom(peer, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        SessionKeys keys;
        const auto response = n == initiationSize
                                  ? responder.consumeInitiation(Bytes(buffer.data(), static_cast<std::size_t>(n)), 1,
                                                                std::chrono::steady_clock::now(), keys)
                                  : std::nullopt;
        if (response)
            sendto(peer, response->data(), response->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        for (int i = 0; i < 100 && handshakes.load() == 0; ++i)
            usleep(1000);
    }
    if (handshakes.load() == 0) {
        stop(handle);
        close(peer);
        return state.SkipWithError("no handshake");
    }

    const std::vector<std::uint8_t> packet = ipv4Packet();
    for (auto _ : state) {
        if (write(handle, packet.data(), static_cast<std::int32_t>(packet.size()), KORVEL_TUNNEL_CORE_FAMILY_IPV4) !=
            0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
    stop(handle);
    close(peer);
}
BENCHMARK(BM_CoreWritePacket);

} // namespace
