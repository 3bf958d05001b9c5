// The WireGuard core's encrypt-and-send path (WritePacket through the C entry point on an established
// session) against the floor: a bare ChaCha20-Poly1305 seal loop over packets of the same size.
#include "core/KorvelTunnelCoreABI.h"
#include "core/wireguard/Handshake.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
// Beside them the libraries' other forms, to see what the per-packet parameter handling and a separate output
// cost: libcrypto in place and with the nonce and tag passed as parameters, libsodium's detached form in place;
// and the open of each. The label names the processor's vector units; libcrypto's AVX2 path is turned off with
// OPENSSL_ia32cap=:~0x20 in the environment (read when the library starts), libsodium picks its own.
constexpr std::size_t aeadPacketSize = 1392;
const std::uint8_t aeadKey[32] = {1};

std::string vectorUnits()
{
    __builtin_cpu_init();
    return std::string(__builtin_cpu_supports("avx512f") ? "avx512"
                       : __builtin_cpu_supports("avx2")  ? "avx2"
                                                         : "sse") +
           (std::getenv("OPENSSL_ia32cap") ? std::string(" ia32cap=") + std::getenv("OPENSSL_ia32cap") : "");
}

// `seal(out, packet, nonce)` over one packet, with a new counter in the nonce each time; in place, the packet
// is its own output.
template <typename Seal> void sealEach(benchmark::State& state, bool inPlace, Seal seal)
{
    std::vector<std::uint8_t> packet(aeadPacketSize + 16, 0xab), out(aeadPacketSize + 16);
    std::uint8_t* const to = inPlace ? packet.data() : out.data();
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        seal(to, packet.data(), nonce);
        benchmark::DoNotOptimize(to);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(aeadPacketSize));
    state.SetLabel(vectorUnits());
}

void sealWithLibsodium(benchmark::State& state, bool inPlace)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    // Apart, the one-shot form that writes the tag after the text; in place, the detached form.
    sealEach(state, inPlace, [inPlace](std::uint8_t* out, const std::uint8_t* packet, const std::uint8_t* nonce) {
        if (inPlace)
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + aeadPacketSize, nullptr, packet,
                                                               aeadPacketSize, nullptr, 0, nullptr, nonce, aeadKey);
        else
            crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, packet, aeadPacketSize, nullptr, 0, nullptr, nonce,
                                                      aeadKey);
    });
}

void BM_AeadSealLibsodium(benchmark::State& state)
{
    sealWithLibsodium(state, false);
}
BENCHMARK(BM_AeadSealLibsodium);

void BM_AeadSealLibsodiumDetachedInPlace(benchmark::State& state)
{
    sealWithLibsodium(state, true);
}
BENCHMARK(BM_AeadSealLibsodiumDetachedInPlace);

// libcrypto's EVP form, its context made once: the nonce set per packet, the tag asked for with a control call
// or, `params`, as a parameter.
void sealWithLibcrypto(benchmark::State& state, bool inPlace, bool params)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const std::uint8_t firstNonce[12] = {};
    if (!context || !cipher || EVP_EncryptInit_ex2(context, cipher, aeadKey, firstNonce, nullptr) != 1)
        state.SkipWithError("libcrypto");
    else
        sealEach(state, inPlace, [&](std::uint8_t* out, const std::uint8_t* packet, const std::uint8_t* nonce) {
            int length = 0;
            if (params)
                EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce, nullptr);
            else
                EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(context, out, &length, packet, static_cast<int>(aeadPacketSize));
            EVP_EncryptFinal_ex(context, out + length, &length);
            if (params) {
                OSSL_PARAM tag[] = {
                    OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + aeadPacketSize, 16),
                    OSSL_PARAM_construct_end()};
                EVP_CIPHER_CTX_get_params(context, tag);
            } else {
                EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, out + aeadPacketSize);
            }
        });
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(context);
}

void BM_AeadSealLibcrypto(benchmark::State& state)
{
    sealWithLibcrypto(state, false, false);
}
BENCHMARK(BM_AeadSealLibcrypto);

void BM_AeadSealLibcryptoInPlace(benchmark::State& state)
{
    sealWithLibcrypto(state, true, false);
}
BENCHMARK(BM_AeadSealLibcryptoInPlace);

void BM_AeadSealLibcryptoParams(benchmark::State& state)
{
    sealWithLibcrypto(state, false, true);
}
BENCHMARK(BM_AeadSealLibcryptoParams);

void BM_AeadSealCore(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    PacketAead aead;
    const Key key{1};
    std::uint64_t counter = 0;
    sealEach(state, false, [&](std::uint8_t* out, const std::uint8_t* packet, const std::uint8_t*) {
        aead.seal(out, key, counter++, Bytes(packet, aeadPacketSize));
    });
}
BENCHMARK(BM_AeadSealCore);

// Opening in place, as the receive path does: a fresh copy of one sealed message each time (the copy, a few
// percent of the open, is in both), its tag checked, so a wrong one shows as an error. The message is sealed by
// libsodium with the counter 7 and the key {1}.
template <typename Open> void openInPlace(benchmark::State& state, Open open)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    std::vector<std::uint8_t> plain(aeadPacketSize, 0xab), sealed(aeadPacketSize + 16), work(aeadPacketSize + 16);
    const Key key{1};
    aeadSeal(sealed.data(), key, 7, Bytes(plain.data(), plain.size()), Bytes());
    for (auto _ : state) {
        std::memcpy(work.data(), sealed.data(), sealed.size());
        if (!open(work.data(), key))
            return state.SkipWithError("open failed");
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(aeadPacketSize));
    state.SetLabel(vectorUnits());
}

void BM_AeadOpenCore(benchmark::State& state)
{
    PacketAead aead;
    openInPlace(state, [&](std::uint8_t* message, const Key& key) {
        return aead.open(message, key, 7, Bytes(message, aeadPacketSize + 16));
    });
}
BENCHMARK(BM_AeadOpenCore);

void BM_AeadOpenLibsodiumDetachedInPlace(benchmark::State& state)
{
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 7};
    openInPlace(state, [&](std::uint8_t* message, const Key& key) {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(message, nullptr, message, aeadPacketSize,
                                                                  message + aeadPacketSize, nullptr, 0, nonce,
                                                                  key.data()) == 0;
    });
}
BENCHMARK(BM_AeadOpenLibsodiumDetachedInPlace);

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
