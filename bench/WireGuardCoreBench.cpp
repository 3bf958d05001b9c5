// The WireGuard core's encrypt-and-send path (WritePacket through the C entry point on an established
// session) against the floor: a bare ChaCha20-Poly1305 seal loop over packets of the same size.
#include "bench/Allocations.h"
#include "bench/Rounds.h"
#include "core/KorvelTunnelCoreABI.h"
#include "core/wireguard/Handshake.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gcrypt.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef KORVEL_BENCH_NETTLE
#include <nettle/chacha-poly1305.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Sealing and opening one transport message of 1392 bytes in place, as the send queue and the receive path do,
// with each library's form that keeps its key set up between packets: main's call (libcrypto's EVP context kept,
// only the nonce set per packet, the tag by a control call) against libcrypto with the nonce and tag as
// parameters, a libcrypto context made and keyed per packet (what keeping it saves), libsodium's detached form,
// nettle's chacha_poly1305 (where its headers were found), libgcrypt's handle kept, and `PacketAead` itself;
// beside them the floor, libcrypto's bulk rate over the same bytes (one stream, no nonce, no tag), to show what
// each call spends on its set-up.
// They take turns in rounds (bench/Rounds.h) of `aeadBatch` packets each; the ratios are to main's call. The label
// names the processor's vector units; libcrypto's AVX2 path is turned off with OPENSSL_ia32cap=:~0x20 in the
// environment (read when the library starts).
constexpr std::size_t aeadPacketSize = 1392;
constexpr int aeadBatch = 2000;
const Key aeadKey{1};

std::string vectorUnits()
{
    __builtin_cpu_init();
    return std::string(__builtin_cpu_supports("avx512f") ? "avx512"
                       : __builtin_cpu_supports("avx2")  ? "avx2"
                                                         : "sse") +
           (std::getenv("OPENSSL_ia32cap") ? std::string(" ia32cap=") + std::getenv("OPENSSL_ia32cap") : "");
}

void nonceOf(std::uint8_t* nonce, std::uint64_t counter)
{
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, &counter, 8);
}

// One way of sealing or opening; `work` takes the message (text then tag, `aeadPacketSize` + 16 bytes) and
// the packet's counter, seals or opens it in place and says whether it held.
struct AeadForm {
    std::string name;
    std::function<bool(std::uint8_t* message, std::uint64_t counter)> work;
    bool floor = false; // not an AEAD: its bytes are not checked
};

// libcrypto's context for one direction, made and keyed once.
struct EvpContext {
    explicit EvpContext(bool sealing)
    {
        context = EVP_CIPHER_CTX_new();
        cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        const std::uint8_t firstNonce[12] = {};
        ready = context && cipher &&
                EVP_CipherInit_ex2(context, cipher, aeadKey.data(), firstNonce, sealing ? 1 : 0, nullptr) == 1;
    }
    ~EvpContext()
    {
        EVP_CIPHER_free(cipher);
        EVP_CIPHER_CTX_free(context);
    }
    EvpContext(const EvpContext&) = delete;
    EvpContext& operator=(const EvpContext&) = delete;
    EVP_CIPHER_CTX* context = nullptr;
    EVP_CIPHER* cipher = nullptr;
    bool ready = false;
};

// Main's seal: the nonce set per packet, or with `params` the nonce and tag passed as parameters.
bool evpSeal(EVP_CIPHER_CTX* context, std::uint8_t* message, std::uint64_t counter, bool params)
{
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    int length = 0;
    if ((params ? EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce, nullptr)
                : EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce)) != 1 ||
        EVP_EncryptUpdate(context, message, &length, message, static_cast<int>(aeadPacketSize)) != 1 ||
        EVP_EncryptFinal_ex(context, message + length, &length) != 1)
        return false;
    if (!params)
        return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, message + aeadPacketSize) == 1;
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, message + aeadPacketSize, 16),
                        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(context, tag) == 1;
}

bool evpOpen(EVP_CIPHER_CTX* context, std::uint8_t* message, std::uint64_t counter)
{
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    int length = 0;
    return EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, message + aeadPacketSize) == 1 &&
           EVP_DecryptUpdate(context, message, &length, message, static_cast<int>(aeadPacketSize)) == 1 &&
           EVP_DecryptFinal_ex(context, message + length, &length) == 1;
}

// A libcrypto context made, keyed and freed for every packet.
bool evpSealFresh(std::uint8_t* message, std::uint64_t counter)
{
    EvpContext fresh(true);
    return fresh.ready && evpSeal(fresh.context, message, counter, false);
}

struct GcryptHandle {
    GcryptHandle()
    {
        ready = gcry_check_version(GCRYPT_VERSION) &&
                gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) == 0 &&
                gcry_cipher_setkey(handle, aeadKey.data(), aeadKey.size()) == 0;
    }
    ~GcryptHandle() { gcry_cipher_close(handle); }
    GcryptHandle(const GcryptHandle&) = delete;
    GcryptHandle& operator=(const GcryptHandle&) = delete;
    gcry_cipher_hd_t handle = nullptr;
    bool ready = false;
};

bool gcryptWork(gcry_cipher_hd_t handle, std::uint8_t* message, std::uint64_t counter, bool sealing)
{
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    if (gcry_cipher_setiv(handle, nonce, 12) != 0 || gcry_cipher_final(handle) != 0)
        return false;
    if (sealing)
        return gcry_cipher_encrypt(handle, message, aeadPacketSize, nullptr, 0) == 0 &&
               gcry_cipher_gettag(handle, message + aeadPacketSize, 16) == 0;
    return gcry_cipher_decrypt(handle, message, aeadPacketSize, nullptr, 0) == 0 &&
           gcry_cipher_checktag(handle, message + aeadPacketSize, 16) == 0;
}

#ifdef KORVEL_BENCH_NETTLE
bool nettleWork(chacha_poly1305_ctx& context, std::uint8_t* message, std::uint64_t counter, bool sealing)
{
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    chacha_poly1305_set_nonce(&context, nonce);
    if (sealing) {
        chacha_poly1305_encrypt(&context, aeadPacketSize, message, message);
        chacha_poly1305_digest(&context, 16, message + aeadPacketSize);
        return true;
    }
    std::uint8_t tag[16];
    chacha_poly1305_decrypt(&context, aeadPacketSize, message, message);
    chacha_poly1305_digest(&context, 16, tag);
    return sodium_memcmp(tag, message + aeadPacketSize, 16) == 0;
}
#endif

// The rounds. Sealing starts from the same text each packet; opening from one message sealed by libsodium with
// the packet's counter, copied in first (the copy is in every form's time alike), so a form that opens wrongly
// stops the run with an error.
void runAeadRounds(benchmark::State& state, bool sealing, std::vector<AeadForm> forms)
{
#ifdef KORVEL_BENCH_NETTLE
    chacha_poly1305_ctx nettle;
    chacha_poly1305_set_key(&nettle, aeadKey.data());
    forms.push_back({"nettle", [&](std::uint8_t* m, std::uint64_t c) { return nettleWork(nettle, m, c, sealing); }});
#endif
    constexpr std::uint64_t counter = 7;
    std::vector<std::uint8_t> plain(aeadPacketSize, 0xab), sealed(aeadPacketSize + 16), message(aeadPacketSize + 16);
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + aeadPacketSize, nullptr,
                                                       plain.data(), aeadPacketSize, nullptr, 0, nullptr, nonce,
                                                       aeadKey.data());
    const std::vector<std::uint8_t>& start = sealing ? plain : sealed;
    for (const AeadForm& form : forms) {
        if (form.floor)
            continue;
        std::memcpy(message.data(), start.data(), start.size());
        if (!form.work(message.data(), counter) ||
            (sealing && std::memcmp(message.data(), sealed.data(), sealed.size()) != 0))
            return state.SkipWithError((form.name + " does not agree with libsodium").c_str());
    }
    std::vector<korvel::bench::RoundForm> rounds;
    for (const AeadForm& form : forms)
        rounds.push_back({form.name, [&](int i) {
                              std::memcpy(message.data(), start.data(), start.size());
                              const bool held =
                                  form.work(message.data(), sealing ? static_cast<std::uint64_t>(i) : counter);
                              benchmark::DoNotOptimize(message.data());
                              return held;
                          }});
    korvel::bench::runRounds(state, rounds, aeadBatch);
    state.SetLabel(vectorUnits());
}

void BM_AeadSealRounds(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    EvpContext evp(true), bulk(true);
    GcryptHandle gcrypt;
    if (!evp.ready || !bulk.ready || !gcrypt.ready)
        return state.SkipWithError("libcrypto or libgcrypt");
    PacketAead aead;
    const std::vector<AeadForm> forms = {
        {"main", [&](std::uint8_t* m, std::uint64_t c) { return evpSeal(evp.context, m, c, false); }},
        {"floor",
         [&](std::uint8_t* m, std::uint64_t) {
             int length = 0;
             return EVP_EncryptUpdate(bulk.context, m, &length, m, static_cast<int>(aeadPacketSize)) == 1;
         },
         true},
        {"libcryptoParams", [&](std::uint8_t* m, std::uint64_t c) { return evpSeal(evp.context, m, c, true); }},
        {"libcryptoPerPacket", evpSealFresh},
        {"libsodium",
         [](std::uint8_t* m, std::uint64_t c) {
             std::uint8_t nonce[12];
             nonceOf(nonce, c);
             return crypto_aead_chacha20poly1305_ietf_encrypt_detached(m, m + aeadPacketSize, nullptr, m,
                                                                       aeadPacketSize, nullptr, 0, nullptr, nonce,
                                                                       aeadKey.data()) == 0;
         }},
        {"libgcrypt", [&](std::uint8_t* m, std::uint64_t c) { return gcryptWork(gcrypt.handle, m, c, true); }},
        {"PacketAead",
         [&](std::uint8_t* m, std::uint64_t c) {
             aead.seal(m, aeadKey, c, Bytes(m, aeadPacketSize));
             return true;
         }},
    };
    runAeadRounds(state, true, forms);
}
BENCHMARK(BM_AeadSealRounds)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_AeadOpenRounds(benchmark::State& state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium");
    EvpContext evp(false);
    GcryptHandle gcrypt;
    if (!evp.ready || !gcrypt.ready)
        return state.SkipWithError("libcrypto or libgcrypt");
    PacketAead aead;
    const std::vector<AeadForm> forms = {
        {"main", [&](std::uint8_t* m, std::uint64_t c) { return evpOpen(evp.context, m, c); }},
        {"libsodium",
         [](std::uint8_t* m, std::uint64_t c) {
             std::uint8_t nonce[12];
             nonceOf(nonce, c);
             return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                        m, nullptr, m, aeadPacketSize, m + aeadPacketSize, nullptr, 0, nonce, aeadKey.data()) == 0;
         }},
        {"libgcrypt", [&](std::uint8_t* m, std::uint64_t c) { return gcryptWork(gcrypt.handle, m, c, false); }},
        {"PacketAead",
         [&](std::uint8_t* m, std::uint64_t c) { return aead.open(m, aeadKey, c, Bytes(m, aeadPacketSize + 16)); }},
    };
    runAeadRounds(state, false, forms);
}
BENCHMARK(BM_AeadOpenRounds)->Iterations(15)->Unit(benchmark::kMillisecond);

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
    const std::uint64_t allocationsBefore = korvel::bench::allocationsSoFar();
    for (auto _ : state) {
        if (write(handle, packet.data(), static_cast<std::int32_t>(packet.size()), KORVEL_TUNNEL_CORE_FAMILY_IPV4) !=
            0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // The core's own threads (the send queue's) allocate into the same count.
    state.counters["allocs_per_packet"] = static_cast<double>(korvel::bench::allocationsSoFar() - allocationsBefore) /
                                          static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packetSize));
    stop(handle);
    close(peer);
}
BENCHMARK(BM_CoreWritePacket);

} // namespace
