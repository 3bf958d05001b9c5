// The installed tunnel host's control socket under clients that try to take it from the others. The host runs
// from the build in a network namespace; peers of other users are forked children that change their uid.
#include "platform/vpn/RemoteVPNService.h"
#include "platform/vpn/VPNControlProtocol.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/network/NetnsSupport.h"
#include "tests/support/ManualClocksSupport.h"
#include "tests/support/TunnelHostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::readTextFile;

namespace {

// Neither uid needs an account, since the list holds the number and setuid takes one. Both must be
// mapped in the user namespace, or setuid in runAs fails.
constexpr uid_t kAllowedUser = 4242;
constexpr uid_t kStranger = 65534;

// Returns a blocking socket the caller has to close, or -1. sun_path holds 108 bytes on Linux and
// snprintf cuts a longer path, so the folder of the socket needs a short name.
int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const Bytes& bytes)
{
    // A stream socket may take only part of the bytes: when a write of 10 takes 4, the next starts
    // at offset 4 with 6 left.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Bytes greeting()
{
    return vpncontrol::frame({{"type", "hello"},
                              {"version", vpncontrol::protocolVersion},
                              {"application", SharedIdentifiers::applicationBundleIdentifier}});
}

// The next frame on a blocking peer, waiting at most the limit; none when the host closed or stayed silent.
std::optional<JsonValue> nextFrame(int fd, vpncontrol::FrameReader& reader,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    // The deadline is set once, so a frame that arrives in small pieces cannot stretch the wait
    // beyond the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered frames go first: one read may bring several, and polling for the second would
        // wait for bytes already taken from the socket.
        if (auto body = reader.next())
            return body;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // A negative timeout makes poll wait without end, so time that has run out is caught
        // before the call. Less than a whole millisecond rounds down to 0 and counts as run out.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[65536];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 || !reader.append(buffer, static_cast<std::size_t>(n)))
            return std::nullopt;
    }
}

// Whether the host welcomes a new peer of this process now.
bool welcomed(const std::string& path)
{
    // Each call opens a connection of its own and closes it again. The host sees the uid of the
    // calling process, so tests ask for another user by calling this in a child of runAs.
    const int fd = connectTo(path);
    if (fd < 0)
        return false;
    vpncontrol::FrameReader reader;
    bool ok = writeAll(fd, greeting());
    if (ok) {
        const auto body = nextFrame(fd, reader);
        ok = body && body->value("type", "") == "welcome";
    }
    ::close(fd);
    return ok;
}

// A folder every user may pass through (the test's own temporary folders are private to it).
struct PublicFolder {
    PublicFolder()
    {
        // mkdtemp writes the final name into this array, so it must be writable, and creates the
        // folder with mode 0700. The chmod to 0755 then lets other uids through to the socket.
        char pattern[] = "/tmp/korvel-control-XXXXXX";
        if (::mkdtemp(pattern))
            path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~PublicFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The host in a public folder (so only its own peer check decides) with kAllowedUser listed.
class ControlSocketHost {
public:
    ControlSocketHost()
    {
        std::ofstream(folder.path() / "allowed-users") << kAllowedUser << "\n";
        ::chmod((folder.path() / "allowed-users").c_str(), 0644);
    }

    // Started with the descriptor limit a service manager gives by default.
    void start()
    {
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        rlimit host = original;
        // The soft limit may not exceed the hard one, or setrlimit fails: with a hard limit of 512
        // the host gets 512. A child inherits the limit at its start, so it is lowered around
        // process.start() and then put back for the test itself.
        host.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &host);
        process.start();
        ::setrlimit(RLIMIT_NOFILE, &original);
        ASSERT_TRUE(runEventLoopUntil([&] { return welcomed(process.socketPath()); })) << hostLog();
    }

    std::string hostLog() const
    {
        std::ifstream in(process.logFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared before process, which is built from this path. Members are destroyed in reverse
    // order, so process goes before the folder is removed.
    PublicFolder folder;
    korvel::testing::TunnelHostProcess process{folder.path(), KORVEL_TUNNEL_HOST_BINARY};
};

// Runs body as another user in a child; its exit status is what body returns.
pid_t runAs(uid_t uid, const std::function<int()>& body)
{
    // The child works on a copy of the test's memory, so only its exit status, a pipe or the
    // socket carries news back. It leaves through _exit, which runs no destructors: its copies of
    // the fixture objects must not remove the folder or act on the host.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        // The group goes first: once setuid has given up root, setgid to another group is no
        // longer permitted. Status 100 marks a failed change, apart from the 0 and 1 that the
        // bodies here return.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    return child;
}

// Waits for the child and reaps it. Death by a signal gives 128 plus its number, such as 137 for
// SIGKILL (9), so it cannot pass for success.
int exitStatusOf(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A byte through a pipe, waited for at most the limit.
bool awaitSignal(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    // After a fork both processes hold both ends of the pipe, so an exit on the other side brings
    // no end of file here. The limit is what ends a wait for a byte that never comes.
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0 && ::read(fd, &byte, 1) == 1;
}

void signalThrough(int fd)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
}

} // namespace

TEST(TunnelHostControlSocketTest, OneUsersConnectionFloodLeavesTheSocketToOthers)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    ControlSocketHost host;
    host.start();
    const auto path = host.process.socketPath();
    ASSERT_TRUE(welcomed(path));

    // An allowed user opens more connections than the host has descriptors, and holds them.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t flooder = runAs(kAllowedUser, [&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The flooder's own soft limit could stop it before the host runs out of descriptors, so
        // it is raised as far as the hard limit allows.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        // 1200 is above the 1024 descriptors the host gets at most. Failed connections are
        // skipped; the others stay open in held until the release byte or its time limit.
        for (int i = 0; i < 1200; ++i)
            if (const int fd = connectTo(path); fd >= 0)
                held.push_back(fd);
        signalThrough(ready[1]);
        awaitSignal(release[0], std::chrono::milliseconds(120000));
        return held.empty() ? 1 : 0;
    });
    ASSERT_GT(flooder, 0);
    ASSERT_TRUE(awaitSignal(ready[0])) << "the flood never finished";

    // Root and the host keep their socket meanwhile.
    EXPECT_TRUE(welcomed(path)) << "the host no longer serves new clients";
    EXPECT_TRUE(host.process.isRunning());

    signalThrough(release[1]);
    EXPECT_EQ(exitStatusOf(flooder), 0);
    // Once the flood has gone, the same user is served again.
    const pid_t later = runAs(kAllowedUser, [&] {
        // The host may need a moment to notice the closed connections, so a refusal is retried:
        // 100 pauses of 50 ms give it at least 5 seconds.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (welcomed(path))
                return 0;
            ::usleep(50000);
        }
        return 1;
    });
    EXPECT_EQ(exitStatusOf(later), 0);
    EXPECT_TRUE(welcomed(path));
    for (const int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

// Requests one client sends back to back are taken a few at a time: another client's answer never waits for
// all of them.
TEST(TunnelHostControlSocketTest, APipeliningClientDoesNotHoldUpAnother)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    ControlSocketHost host;
    host.start();
    const auto path = host.process.socketPath();

    const int busy = connectTo(path);
    const int calm = connectTo(path);
    ASSERT_GE(busy, 0);
    ASSERT_GE(calm, 0);
    vpncontrol::FrameReader busyReader;
    vpncontrol::FrameReader calmReader;
    ASSERT_TRUE(writeAll(busy, greeting()));
    ASSERT_TRUE(writeAll(calm, greeting()));
    ASSERT_TRUE(nextFrame(busy, busyReader).has_value());
    ASSERT_TRUE(nextFrame(calm, calmReader).has_value());

    constexpr int pipelined = 3000;
    Bytes requests;
    for (int id = 1; id <= pipelined; ++id) {
        const auto frame = vpncontrol::frame({{"type", "load"}, {"id", id}});
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    // The whole pipeline is handed over before the calm request is sent, so a host working
    // strictly in order of arrival would send 3000 answers first.
    ASSERT_TRUE(writeAll(busy, requests));
    ASSERT_TRUE(writeAll(calm, vpncontrol::frame({{"type", "load"}, {"id", 1}})));

    // Every answer the busy client gets before the calm one's is counted.
    int busyAnswers = 0;
    // Empty means the calm client has no answer yet, which 0 could not tell apart from an answer
    // that came before any busy one.
    std::optional<int> busyAnswersBeforeCalm;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((busyAnswers < pipelined || !busyAnswersBeforeCalm) && std::chrono::steady_clock::now() < end) {
        pollfd entries[2] = {{busy, POLLIN, 0}, {calm, POLLIN, 0}};
        if (::poll(entries, 2, 1000) <= 0)
            continue;
        char buffer[65536];
        // The calm socket is read first, so busy answers ready in the same round do not count
        // against it: with 40 counted so far and both sockets ready, the calm answer records 40.
        if (entries[1].revents) {
            const auto n = ::read(calm, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the calm client was dropped";
            ASSERT_TRUE(calmReader.append(buffer, static_cast<std::size_t>(n)));
            while (auto body = calmReader.next())
                if (body->value("type", "") == "reply" && !busyAnswersBeforeCalm)
                    busyAnswersBeforeCalm = busyAnswers;
        }
        if (entries[0].revents) {
            const auto n = ::read(busy, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the busy client was dropped";
            ASSERT_TRUE(busyReader.append(buffer, static_cast<std::size_t>(n)));
            while (auto body = busyReader.next())
                if (body->value("type", "") == "reply")
                    ++busyAnswers;
        }
    }
    ASSERT_TRUE(busyAnswersBeforeCalm.has_value()) << "the calm client was never answered";
    EXPECT_LT(*busyAnswersBeforeCalm, 200) << "the calm client waited behind the pipeline";
    EXPECT_EQ(busyAnswers, pipelined) << "every pipelined request is still answered";
    ::close(busy);
    ::close(calm);
}

TEST(TunnelHostControlSocketTest, AStoreThatWouldOutgrowALoadIsRefusedBeforeItIsWritten)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    ControlSocketHost host;
    host.start();
    RemoteVPNService::Options options;
    options.socketPath = host.process.socketPath();
    options.reconnectDelayMs = 50;
    auto service = RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); }));

    const auto storeFile = host.folder.path() / "vpn-profiles.json";
    int saved = 0;
    std::optional<VPNPreferencesError> refusal;
    std::string before;
    // Twenty profiles of 60000 characters and more would come to over 1.2 million. The loop stops
    // at the first refusal, and saved then counts the profiles the store accepted.
    for (int i = 0; i < 20 && !refusal; ++i) {
        auto manager = service->makeManager();
        manager->protocolConfiguration = TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                                                JsonValue{{"tunnelConfig", std::string(60000, 'x')}});
        manager->localizedDescription = "large " + std::to_string(i);
        // Read ahead of each save, so after the loop it holds the file as it was just before the
        // refused one.
        before = readTextFile(storeFile);
        try {
            runUntilDone(service->saveToPreferences(manager));
            ++saved;
        } catch (const VPNPreferencesError& error) {
            refusal = error;
        }
    }
    ASSERT_TRUE(refusal.has_value()) << "the store took " << saved << " large profiles";
    EXPECT_EQ(refusal->kind, VPNPreferencesError::Case::invalidProfile);
    EXPECT_EQ(readTextFile(storeFile), before) << "the refused save reached the file";
    // Every client still loads them all.
    EXPECT_EQ(runUntilDone(service->loadAllFromPreferences()).size(), static_cast<std::size_t>(saved));
}

TEST(TunnelHostControlSocketTest, AFloodOfAUserNotAllowedNeitherBlocksOthersNorFloodsTheLog)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    ControlSocketHost host;
    host.start();
    const auto path = host.process.socketPath();
    ASSERT_TRUE(welcomed(path));

    constexpr int attempts = 3000;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t stranger = runAs(kStranger, [&] {
        int refused = 0;
        for (int i = 0; i < attempts; ++i) {
            const int fd = connectTo(path);
            // This is the 101st attempt, so up to 2899 more follow the signal. It is sent before
            // fd is checked: a failed connect at this very attempt must not leave the parent
            // waiting.
            if (i == 100)
                signalThrough(started[1]);
            if (fd < 0)
                continue;
            char byte;
            // read gives 0 when the host closes without sending a byte, which is how a refusal
            // looks here. An error such as a reset gives -1 and is not counted.
            refused += ::read(fd, &byte, 1) == 0 ? 1 : 0;
            ::close(fd);
        }
        // An exit status keeps only 8 bits, so the count itself would mislead: 256 refusals would
        // read as 0.
        return refused > 0 ? 0 : 1;
    });
    ASSERT_GT(stranger, 0);
    ASSERT_TRUE(awaitSignal(started[0]));
    // An allowed user connects while the flood goes on.
    const pid_t allowed = runAs(kAllowedUser, [&] { return welcomed(path) ? 0 : 1; });
    EXPECT_EQ(exitStatusOf(allowed), 0);
    EXPECT_EQ(exitStatusOf(stranger), 0);

    const auto log = host.hostLog();
    std::size_t refusals = 0;
    for (auto at = log.find("refused a control connection"); at != std::string::npos;
         at = log.find("refused a control connection", at + 1))
        ++refusals;
    // One line at least shows that refusals are logged at all; the upper bound holds however many
    // of the 3000 attempts were refused.
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 3u) << "every refusal was logged";
    ::close(started[0]);
    ::close(started[1]);
}
