// The installed tunnel host's control socket under clients that try to take it from the others. The host runs
// from the build in a network namespace; peers of other users are forked children that change their uid.
#include "platform/vpn/RemoteVPNService.h"
#include "platform/vpn/VPNControlProtocol.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TunnelHostProcess.h"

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

// This uid needs no account on the machine, because the children take it by number. Tests that
// need several users count up from it, so 4243 is the second user.
constexpr uid_t kAllowedUser = 4242;
constexpr uid_t kStranger = 65534;

// Gives a blocking connected stream socket that the caller closes, or -1. On a failed connect the
// closing of the descriptor comes last; a close that succeeds leaves errno alone, so a caller can
// still read why the connect failed.
int connectTo(const std::string& path)
{
    // The descriptor is closed on exec, so a program started later does not inherit it. A plain
    // fork still copies it into the child.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length limit keeps a long path from running over the fixed sun_path array; the path is
    // cut and still ends in a null byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// A write to a socket or pipe may take only part of the bytes, so the loop goes on from the first
// byte not yet taken. An interrupted write is tried again; any other error, or a write of nothing,
// gives false with an unknown part already sent.
bool writeAll(int fd, const Bytes& bytes)
{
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

// The frame a client sends first on a connection. The tests count a connection as served once a
// frame of type welcome comes back for it.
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
    // The end is fixed once, so a frame that arrives in pieces cannot stretch the wait: with 10000
    // ms allowed and a piece after 4000 ms, the next poll waits at most 6000 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read can bring several frames, so the reader is emptied before the socket is polled.
        // Polling first could wait for bytes that are already here. For the same reason a caller
        // keeps one reader for the whole life of a connection.
        if (auto body = reader.next())
            return body;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The check for time left comes before the poll because a negative timeout would make poll
        // wait without end.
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
    // A connect can succeed while the connection still sits in the listen queue, before the host
    // has accepted it. Only the welcome frame proves that the host serves the peer, so the
    // greeting is sent and answered here each time on a new connection.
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
        // mkdtemp writes the chosen name into this array, so it has to be writable and cannot be a
        // string literal. The folder is made for its owner alone, which is why the mode is widened
        // afterwards.
        char pattern[] = "/tmp/korvel-control-XXXXXX";
        if (::mkdtemp(pattern))
            path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~PublicFolder()
    {
        // The overload with an error code does not throw for a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The host with its socket in a public folder (so only its own peer check decides) apart from its files (the
// store makes their folder private at its first save), and kAllowedUser listed.
class ControlSocketHost {
public:
    // The list is on disk before start() is called. A test that needs other users replaces it with
    // writeAllowedUsers between construction and start().
    ControlSocketHost()
    {
        std::ofstream(folder.path() / "allowed-users") << kAllowedUser << "\n";
        ::chmod((folder.path() / "allowed-users").c_str(), 0644);
    }

    // Started with the descriptor limit a service manager gives by default.
    void start()
    {
        // A child process inherits the limits its parent has when it is forked. The test process
        // therefore lowers its own limit, starts the host and takes the old limit back, so that
        // only the host keeps the low one.
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        rlimit host = original;
        // Only the soft limit changes. The hard limit stays, so the old soft limit can be
        // restored, and a hard limit below 1024, say 512, is used as it is.
        host.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &host);
        process.start();
        ::setrlimit(RLIMIT_NOFILE, &original);
        // A running process is not yet a listening one, so start() returns normally only after a
        // full greeting was answered. The log is added to the failure message because the host's
        // own reason would be there.
        ASSERT_TRUE(runEventLoopUntil([&] { return welcomed(process.socketPath()); })) << hostLog();
    }

    std::string hostLog() const
    {
        std::ifstream in(process.logFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The order of these members matters: process is built from the paths of both folders, and
    // since members are destroyed in reverse order it goes away before the folders are deleted.
    PublicFolder folder;
    PublicFolder socketFolder;
    korvel::testing::TunnelHostProcess process{folder.path(), KORVEL_TUNNEL_HOST_BINARY,
                                               socketFolder.path() / "control.sock"};
};

// Runs body as another user in a child; its exit status is what body returns.
pid_t runAs(uid_t uid, const std::function<int()>& body)
{
    // The child is a copy of the whole test process, so body can use the test's variables, but
    // what it changes stays in the child. Results come back only through the exit status or a
    // pipe. SIGPIPE is ignored there, so that a write to a connection the host has closed makes
    // writeAll return false and does not kill the child.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. A failure ends the child with 100. The child always leaves through _exit, so
        // it does not run the destructors it copied, which would delete the folders the test still
        // uses.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    return child;
}

// Reaps the child, so it can be called once for each pid. A child killed by a signal gives 128
// plus the signal's number, for example 137 for SIGKILL (9), so it cannot pass for a status of 0.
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
    // Takes exactly one byte, so a pipe shared by several waiting children needs one byte for each
    // of them. The poll puts the limit on the wait; a pipe whose writers have all closed it gives
    // false.
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0 && ::read(fd, &byte, 1) == 1;
}

// The result is dropped on purpose: a byte that was not sent shows up as a timeout in awaitSignal
// on the other side.
void signalThrough(int fd)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
}

} // namespace

// The flood comes from a child with another uid while the test process plays the other client. A
// welcome during the flood therefore shows that one user's connections do not use up what the
// others need.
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
    // Both pipes have to exist before the fork, since the child gets its ends by inheriting them.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t flooder = runAs(kAllowedUser, [&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The child raises its own soft limit as far as it may, or it could run out of descriptors
        // before it has put the host under pressure.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        // 1200 attempts are more than the 1024 descriptors the host has at most. No greeting is
        // sent, so the connections cost the host something before it knows anything but their uid.
        for (int i = 0; i < 1200; ++i)
            if (const int fd = connectTo(path); fd >= 0)
                held.push_back(fd);
        signalThrough(ready[1]);
        // The descriptors stay open as long as the child lives, so it waits here while the test
        // tries the socket. The limit lets the child end by itself if the test stops early and
        // never releases it.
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
        // The host learns of the closed connections in its own time, so the user may still be
        // turned away at first. The pauses add up to 5 seconds (100 times 50 ms), and one welcome
        // is enough.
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
    // Fairness is measured by counting and not by timing: the test notes how many answers the busy
    // client has received when the calm one gets its first, which does not depend on the speed of
    // the machine.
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
    // Both welcomes are read before any request goes out, so the time it takes to accept a
    // connection has no part in the count.
    ASSERT_TRUE(nextFrame(busy, busyReader).has_value());
    ASSERT_TRUE(nextFrame(calm, calmReader).has_value());

    constexpr int pipelined = 3000;
    // All requests are joined into one buffer and written together, so the host finds many of them
    // waiting at once and could work through them in one go.
    Bytes requests;
    for (int id = 1; id <= pipelined; ++id) {
        const auto frame = vpncontrol::frame({{"type", "load"}, {"id", id}});
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    // No answer is read until both writes are done. If the requests do not fit into the socket's
    // buffers, the host has to go on taking them while its replies wait, or this write would
    // block.
    ASSERT_TRUE(writeAll(busy, requests));
    // The calm client's only request is sent after the whole pipeline, the worst place for it if
    // requests were served strictly in the order they came.
    ASSERT_TRUE(writeAll(calm, vpncontrol::frame({{"type", "load"}, {"id", 1}})));

    // Every answer the busy client gets before the calm one's is counted.
    int busyAnswers = 0;
    std::optional<int> busyAnswersBeforeCalm;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Runs until all 3000 busy answers are in and the calm client has its own. The poll below
    // returns after a second without data, so the deadline is also checked when the host is
    // silent.
    while ((busyAnswers < pipelined || !busyAnswersBeforeCalm) && std::chrono::steady_clock::now() < end) {
        pollfd entries[2] = {{busy, POLLIN, 0}, {calm, POLLIN, 0}};
        if (::poll(entries, 2, 1000) <= 0)
            continue;
        char buffer[65536];
        // The calm client is read first in each round, so busy answers that became readable in the
        // same round are not counted against it.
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
    // A host that served the pipeline first would give a count near 3000. The bound of 200 leaves
    // room for the answers that are sent while the calm request is on its way.
    EXPECT_LT(*busyAnswersBeforeCalm, 200) << "the calm client waited behind the pipeline";
    // Being fair must not cost the busy client anything: none of its requests may be dropped or
    // answered twice.
    EXPECT_EQ(busyAnswers, pipelined) << "every pipelined request is still answered";
    ::close(busy);
    ::close(calm);
}

// Adds large profiles one by one until the host refuses. Each is acceptable alone, so it is their
// sum that meets the limit, which has to show within 20 profiles or about 1.2 million characters
// of configuration.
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
    for (int i = 0; i < 20 && !refusal; ++i) {
        // A new manager in each round adds another profile and does not overwrite the last one.
        // The final load relies on this when it expects as many profiles as were saved.
        auto manager = service->makeManager();
        manager->protocolConfiguration = TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                                                JsonValue{{"tunnelConfig", std::string(60000, 'x')}});
        manager->localizedDescription = "large " + std::to_string(i);
        // Read again before each save, so that at the refusal it holds the file exactly as the
        // last accepted save left it.
        before = readTextFile(storeFile);
        try {
            runUntilDone(service->saveToPreferences(manager));
            // A refused save throws before this line, so the count covers only accepted profiles.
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

// The stranger's connections are closed by the host, and the test looks at two effects of that: an
// allowed user still gets in during the flood, and the log does not grow with the number of
// attempts.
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
            // The byte is sent at the 101st attempt, with many more still to come, so the allowed
            // user connects in the middle of the flood. It stands before the check of fd, so a
            // failed connect at this attempt cannot swallow it.
            if (i == 100)
                signalThrough(started[1]);
            if (fd < 0)
                continue;
            char byte;
            // The stranger sends nothing and waits. A read of 0 means that the host closed the
            // connection without a word; errors are not counted, and one clean refusal is enough
            // for the child to succeed.
            refused += ::read(fd, &byte, 1) == 0 ? 1 : 0;
            ::close(fd);
        }
        return refused > 0 ? 0 : 1;
    });
    ASSERT_GT(stranger, 0);
    ASSERT_TRUE(awaitSignal(started[0]));
    // An allowed user connects while the flood goes on.
    const pid_t allowed = runAs(kAllowedUser, [&] { return welcomed(path) ? 0 : 1; });
    EXPECT_EQ(exitStatusOf(allowed), 0);
    EXPECT_EQ(exitStatusOf(stranger), 0);

    // The log is read only after the stranger has ended, so the count covers the whole flood.
    const auto log = host.hostLog();
    std::size_t refusals = 0;
    for (auto at = log.find("refused a control connection"); at != std::string::npos;
         at = log.find("refused a control connection", at + 1))
        ++refusals;
    EXPECT_GE(refusals, 1u);
    // The limits leave room for a few lines but not for one per attempt: 3000 attempts may give 1
    // to 3 lines.
    EXPECT_LE(refusals, 3u) << "every refusal was logged";
    ::close(started[0]);
    ::close(started[1]);
}

namespace {

// The allowed-users file replaced at once, as an administrator's editor does.
void writeAllowedUsers(const std::filesystem::path& folder, const std::vector<uid_t>& users)
{
    // The new list is written beside the old one and then renamed over it. Within one folder a
    // rename replaces the file in a single step, so the host reads either the whole old list or
    // the whole new one.
    const auto next = folder / "allowed-users.next";
    {
        // The inner block ends the stream's life and so flushes it to disk before the file is
        // renamed into place.
        std::ofstream out(next);
        for (const auto uid : users)
            out << uid << "\n";
    }
    ::chmod(next.c_str(), 0644);
    std::filesystem::rename(next, folder / "allowed-users");
}

// One request of a user on a connection of its own: the host's reply to it, none when there was none.
std::optional<JsonValue> requestAs(uid_t uid, const std::string& path, JsonValue request)
{
    // An exit status carries only eight bits, so the child sends the reply back as JSON text
    // through this pipe.
    int channel[2];
    if (::pipe(channel) != 0)
        return std::nullopt;
    // Each call has a connection of its own with a single request, so the same id can be used each
    // time. It overwrites an id the caller may have set.
    request["id"] = 1;
    const pid_t child = runAs(uid, [&] {
        ::close(channel[0]);
        const int fd = connectTo(path);
        // The request follows the greeting without waiting for the welcome, which is then skipped
        // below as a frame that is not the reply.
        if (fd < 0 || !writeAll(fd, greeting()) || !writeAll(fd, vpncontrol::frame(request)))
            return 1;
        vpncontrol::FrameReader reader;
        // Other frames, such as the welcome, may come before the reply and are passed over. The
        // time limit of nextFrame applies to each frame anew.
        while (auto body = nextFrame(fd, reader)) {
            if (body->value("type", "") != "reply" || body->value("id", 0) != 1)
                continue;
            const auto text = body->dump();
            return writeAll(channel[1], Bytes(text.begin(), text.end())) ? 0 : 1;
        }
        return 1;
    });
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    // This loop ends when no writer is left, so the parent had to close its own writing end first.
    // It also has to run before the wait for the child: a reply larger than the pipe's buffer
    // would block the child until someone reads it.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    if (exitStatusOf(child) != 0)
        return std::nullopt;
    return JsonValue::parse(text);
}

// The error case a reply carries in the domain; -1 for a reply without an error.
std::int64_t errorCase(const std::optional<JsonValue>& reply, const char* domain)
{
    // No reply at all gives -1 as well, the same as a reply without an error.
    if (!reply || !reply->contains("error"))
        return -1;
    const auto& error = (*reply)["error"];
    // A case number has a meaning only within its domain, so an equal number from another domain
    // fails the test here.
    EXPECT_EQ(error.value("domain", ""), domain) << error.dump();
    return error.value("case", std::int64_t{-1});
}

// Looks at the tables that nft lists and does not ask the host, so the tests see what is really in
// force.
bool killSwitchStands()
{
    std::string output;
    korvel::testing::runProgram({"nft", "list", "tables"}, &output);
    return output.find("table inet korvelvpn") != std::string::npos;
}

} // namespace

// One allowed user who fills its own room leaves another user's: the other still saves a new profile and lets
// its own grow, also after a restart of the host, and the filler's refusal says whose limit it is.
TEST(TunnelHostControlSocketTest, AUserWhoFillsItsRoomLeavesAnothersAlone)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    constexpr uid_t kFiller = kAllowedUser + 1;
    ControlSocketHost host;
    writeAllowedUsers(host.folder.path(), {kAllowedUser, kFiller});
    host.start();
    const auto path = host.process.socketPath();
    // The profile has no identifier, so each save of one adds a new profile. The size only sets
    // the length of its configuration.
    const auto profileOf = [](std::size_t bytes) {
        VPNProfile profile;
        profile.protocolConfiguration = TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                                               JsonValue{{"tunnelConfig", std::string(bytes, 'x')}});
        return profile;
    };
    const auto save = [&](uid_t user, const VPNProfile& profile) {
        return requestAs(user, path, {{"type", "save"}, {"value", profile.encode()}});
    };
    std::optional<JsonValue> refused;
    // The refusal has to come within 64 small profiles. Each round needs a reply, so a host that
    // stopped answering is not taken for one that refused.
    for (int i = 0; i < 64 && !refused; ++i) {
        auto reply = save(kFiller, profileOf(100));
        ASSERT_TRUE(reply) << host.hostLog();
        if (reply->contains("error"))
            refused = reply;
    }
    ASSERT_TRUE(refused) << "the filler's profiles had no end";
    EXPECT_EQ(errorCase(refused, "preferences"), static_cast<std::int64_t>(VPNPreferencesError::Case::invalidProfile));
    EXPECT_NE((*refused)["error"].dump().find("uid " + std::to_string(kFiller)), std::string::npos) << refused->dump();

    const auto saved = save(kAllowedUser, profileOf(100));
    ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no reply");
    // The second start makes the host read the saved profiles from disk, so the checks after it
    // show that the division between users outlives the process.
    host.process.stop(SIGTERM);
    host.start();
    auto grown = profileOf(500);
    // A save answers with the profile's identifier. Setting it here turns the next save into a
    // change of that profile, with a configuration grown from 100 to 500 characters.
    grown.identifier = (*saved)["result"].get<std::string>();
    EXPECT_EQ(errorCase(save(kAllowedUser, grown), "preferences"), -1);
    EXPECT_EQ(errorCase(save(kAllowedUser, profileOf(100)), "preferences"), -1);
}

// Another allowed user can neither take a profile's kill switch away nor stop or remove it; root can.
TEST(TunnelHostControlSocketTest, AProfileIsChangedOnlyByTheUserWhoSavedItOrByRoot)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    constexpr uid_t kOtherUser = kAllowedUser + 1;
    ControlSocketHost host;
    writeAllowedUsers(host.folder.path(), {kAllowedUser, kOtherUser});
    host.start();
    const auto path = host.process.socketPath();

    VPNProfile profile;
    // The configuration text also serves as a marker: the end of the test searches the journal for
    // it to show that configurations are not logged.
    TunnelProviderProtocol protocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                    JsonValue{{"tunnelConfig", "not a configuration"}});
    protocol.includeAllNetworks = true;
    profile.protocolConfiguration = protocol;
    profile.isEnabled = true;
    const auto saved = requestAs(kAllowedUser, path, {{"type", "save"}, {"value", profile.encode()}});
    ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no reply");
    const auto identifier = (*saved)["result"].get<std::string>();
    // The table goes up from the save alone, since the profile is enabled and includes all
    // networks. No start is requested before this point.
    ASSERT_TRUE(runEventLoopUntil(killSwitchStands));

    profile.identifier = identifier;
    auto open = profile;
    // The copy keeps the identifier and drops only the kill switch, so accepting it from another
    // user would take the protection away.
    open.protocolConfiguration->includeAllNetworks = false;
    const auto notPermitted = static_cast<std::int64_t>(VPNPreferencesError::Case::notPermitted);
    const struct {
        const char* what;
        JsonValue request;
        const char* domain;
        std::int64_t expected;
    } refused[] = {
        {"a save without the kill switch", {{"type", "save"}, {"value", open.encode()}}, "preferences", notPermitted},
        {"a stop",
         {{"type", "stop"}, {"profile", identifier}, {"reason", 1}},
         "connection",
         static_cast<std::int64_t>(VPNConnectionError::Case::notPermitted)},
        {"a removal", {{"type", "remove"}, {"profile", identifier}}, "preferences", notPermitted},
        {"a start",
         {{"type", "start"}, {"profile", identifier}},
         "connection",
         static_cast<std::int64_t>(VPNConnectionError::Case::notPermitted)},
    };
    // The table is checked after each request and not once at the end, so the trace names the very
    // request that took it down.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorCase(requestAs(kOtherUser, path, c.request), c.domain), c.expected);
        EXPECT_TRUE(killSwitchStands()) << host.hostLog();
    }
    // Neither the profile nor its status reaches another user; the owner sees it.
    const auto othersLoad = requestAs(kOtherUser, path, {{"type", "load"}});
    ASSERT_TRUE(othersLoad && othersLoad->contains("result")) << (othersLoad ? othersLoad->dump() : "no reply");
    EXPECT_TRUE((*othersLoad)["result"].empty()) << othersLoad->dump();
    EXPECT_TRUE((*othersLoad)["profiles"].empty()) << othersLoad->dump();
    // What the other user sees of it is that it blocks, so it can ask to stop it once its owner has left.
    EXPECT_EQ(othersLoad->value("blocking", JsonValue()), (JsonValue::array({JsonValue{{"profile", identifier}}})))
        << othersLoad->dump();
    const auto ownersLoad = requestAs(kAllowedUser, path, {{"type", "load"}});
    ASSERT_TRUE(ownersLoad && ownersLoad->contains("result"));
    EXPECT_EQ((*ownersLoad)["result"].size(), 1u);
    EXPECT_EQ((*ownersLoad)["profiles"].size(), 1u);
    // The default for a missing key is null, which is not equal to an empty array. The host
    // therefore has to send the key even when nothing of another user's blocks.
    EXPECT_EQ(ownersLoad->value("blocking", JsonValue()), JsonValue::array()) << "its own is not another's";
    EXPECT_NE(host.hostLog().find("refused uid " + std::to_string(kOtherUser) + " a start"), std::string::npos)
        << host.hostLog();

    // The owner's own stop lifts the table; root's save of the same profile is taken.
    EXPECT_EQ(errorCase(requestAs(kAllowedUser, path, {{"type", "stop"}, {"profile", identifier}, {"reason", 1}}),
                        "connection"),
              -1);
    EXPECT_TRUE(runEventLoopUntil([] { return !killSwitchStands(); }));
    EXPECT_EQ(
        requestAs(kOtherUser, path, {{"type", "load"}}).value_or(JsonValue::object()).value("blocking", JsonValue()),
        JsonValue::array());
    // The journal says what the host did and who was refused, without the profile's configuration.
    ASSERT_TRUE(runEventLoopUntil([&] { return host.hostLog().find("table is lifted") != std::string::npos; }));
    // The text is read after the wait for the last expected line, because the table can be gone
    // before the host has logged that it lifted it.
    const auto journal = host.hostLog();
    for (const auto* line :
         {"serves the control socket", "to root and the allowed users: ", "The kill switch table is up: ",
          ", saved and not started yet", "The kill switch table is lifted: no profile wants it"})
        EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
    EXPECT_EQ(journal.find("not a configuration"), std::string::npos) << journal;
    // Root saves the version without the kill switch over the owner's profile. The two removals
    // after it show that the profile still belongs to its first user; the refused one has to come
    // first, as the other leaves nothing to remove.
    EXPECT_EQ(errorCase(requestAs(0, path, {{"type", "save"}, {"value", open.encode()}}), "preferences"), -1);
    EXPECT_EQ(errorCase(requestAs(kOtherUser, path, {{"type", "remove"}, {"profile", identifier}}), "preferences"),
              notPermitted)
        << "root's save gave the profile away";
    EXPECT_EQ(errorCase(requestAs(kAllowedUser, path, {{"type", "remove"}, {"profile", identifier}}), "preferences"),
              -1);
}

// Eight allowed users holding all they may still leave root its way in.
TEST(TunnelHostControlSocketTest, AllowedUsersTogetherCannotLockRootOut)
{
    // The users together ask for 8 times 32, or 256 connections. Some have to be refused, and root
    // has to be welcomed while the accepted ones are still held.
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    constexpr int kUsers = 8;
    constexpr int kPerUser = 32;
    ControlSocketHost host;
    std::vector<uid_t> users;
    for (int i = 0; i < kUsers; ++i)
        users.push_back(kAllowedUser + static_cast<uid_t>(i));
    writeAllowedUsers(host.folder.path(), users);
    host.start();
    const auto path = host.process.socketPath();

    // Each child reports its count as a single byte. At most 32 fits easily, and one-byte writes
    // from several children into one pipe cannot mix.
    int counts[2];
    int release[2];
    ASSERT_EQ(::pipe(counts), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> children;
    for (const auto uid : users) {
        children.push_back(runAs(uid, [&] {
            std::vector<int> held;
            for (int i = 0; i < kPerUser; ++i) {
                const int fd = connectTo(path);
                if (fd >= 0 && writeAll(fd, greeting()))
                    held.push_back(fd);
            }
            // Those the host kept greeted back; the refused ones it closed.
            unsigned char welcomedHere = 0;
            // The answers are read only after all connections of this child were opened, so they
            // are held side by side. A connection the host closed ends nextFrame at once and adds
            // nothing.
            for (const int fd : held) {
                vpncontrol::FrameReader reader;
                const auto body = nextFrame(fd, reader);
                welcomedHere += body && body->value("type", "") == "welcome" ? 1 : 0;
            }
            [[maybe_unused]] const auto n = ::write(counts[1], &welcomedHere, 1);
            awaitSignal(release[0], std::chrono::milliseconds(120000));
            return 0;
        }));
    }
    int served = 0;
    // The order in which the children finish does not matter, since only the sum is used. The poll
    // keeps the test from hanging on a child that never reports.
    for (int i = 0; i < kUsers; ++i) {
        pollfd entry{counts[0], POLLIN, 0};
        unsigned char count = 0;
        ASSERT_TRUE(::poll(&entry, 1, 60000) > 0 && ::read(counts[0], &count, 1) == 1) << "a user never finished";
        served += count;
    }
    // Fewer than 256 served shows that the host did turn some away. Without this, root's welcome
    // could simply mean that there was room for everyone.
    EXPECT_LT(served, kUsers * kPerUser) << "the users took every connection";
    EXPECT_TRUE(welcomed(path)) << "root was locked out";

    // Each child takes one byte from the shared pipe, so one is written for each of them.
    for (std::size_t i = 0; i < children.size(); ++i)
        signalThrough(release[1]);
    for (const auto child : children)
        EXPECT_EQ(exitStatusOf(child), 0);
    for (const int fd : {counts[0], counts[1], release[0], release[1]})
        ::close(fd);
}

// A user taken off the list loses the connections it holds; the others keep theirs.
TEST(TunnelHostControlSocketTest, AUserTakenOffTheListLosesItsConnections)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    constexpr uid_t kStaying = kAllowedUser + 1;
    ControlSocketHost host;
    writeAllowedUsers(host.folder.path(), {kAllowedUser, kStaying});
    host.start();
    const auto path = host.process.socketPath();

    int ready[2];
    int listChanged[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(listChanged), 0);
    // Each connects and is greeted, then reports whether the host closed it within the time given.
    const auto holder = [&](uid_t uid, bool expectClosed) {
        return runAs(uid, [&, expectClosed] {
            const int fd = connectTo(path);
            vpncontrol::FrameReader reader;
            if (fd < 0 || !writeAll(fd, greeting()))
                return 2;
            // The list may change only after this welcome, so the test is about a connection the
            // host had already accepted and not about one refused at the door.
            const auto welcome = nextFrame(fd, reader);
            if (!welcome || welcome->value("type", "") != "welcome")
                return 3;
            signalThrough(ready[1]);
            if (!awaitSignal(listChanged[0]))
                return 4;
            // Status pushes may still come; only the end of the stream counts.
            const auto limit = std::chrono::milliseconds(expectClosed ? 10000 : 3000);
            // The removed user allows the host up to 10 seconds to close the connection. The
            // staying user has to watch the full time to see that nothing happens, so it gets only
            // 3.
            const auto end = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd entry{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                    return expectClosed ? 1 : 0;
                char buffer[4096];
                // Bytes that arrive are thrown away and the loop goes on with the time that is
                // left. An end of the stream or an error counts as closed.
                if (::read(fd, buffer, sizeof buffer) <= 0)
                    return expectClosed ? 0 : 1;
            }
        });
    };
    const pid_t removed = holder(kAllowedUser, true);
    const pid_t staying = holder(kStaying, false);
    ASSERT_TRUE(awaitSignal(ready[0]));
    ASSERT_TRUE(awaitSignal(ready[0]));
    // Nothing but the file changes here: the host gets no signal or request and has to notice the
    // new list by itself.
    writeAllowedUsers(host.folder.path(), {kStaying});
    signalThrough(listChanged[1]);
    signalThrough(listChanged[1]);
    EXPECT_EQ(exitStatusOf(removed), 0) << "the removed user's connection stayed open";
    EXPECT_EQ(exitStatusOf(staying), 0) << "an allowed user's connection was closed";
    for (const int fd : {ready[0], ready[1], listChanged[0], listChanged[1]})
        ::close(fd);
}

// The installed host keeps the socket's folder to root and the allowed users: anyone else cannot even connect,
// and a change of the list opens or closes the way within moments.
TEST(TunnelHostControlSocketTest, OnlyRootAndTheAllowedUsersReachTheSocket)
{
    KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS();
    PublicFolder folder;
    writeAllowedUsers(folder.path(), {kAllowedUser});
    PublicFolder socketFolder;
    const auto run = socketFolder.path();
    korvel::testing::TunnelHostProcess process(folder.path(), KORVEL_TUNNEL_HOST_BINARY, run / "control.sock");
    // Set before start(), since the host is launched there. ControlSocketHost is not used because
    // its socket folder is meant to stay open to everyone.
    process.restrictControlFolder = true;
    process.start();
    const auto path = process.socketPath();
    ASSERT_TRUE(runEventLoopUntil([&] { return welcomed(path); }));

    // Whether the user reaches the socket (0), or is kept from it by the folder (1), within a few seconds.
    const auto reaches = [&](uid_t uid, bool expected) {
        return exitStatusOf(runAs(uid, [&] {
            for (int attempt = 0; attempt < 100; ++attempt) {
                const int fd = connectTo(path);
                // Saved at once, before a later call can change it.
                const int error = errno;
                if (fd >= 0)
                    ::close(fd);
                // To count as reaching the socket, a user also has to be welcomed, which is tried
                // on a second connection.
                if (fd >= 0 && expected && welcomed(path))
                    return 0;
                // Only a denied permission counts as being kept out. A missing socket or a host
                // that does not listen gives another error and is tried again.
                if (fd < 0 && !expected && error == EACCES)
                    return 0;
                ::usleep(50000);
            }
            return 1;
        }));
    };
    EXPECT_EQ(reaches(kAllowedUser, true), 0) << "an allowed user was kept out";
    EXPECT_EQ(reaches(kStranger, false), 0) << "a user not allowed reached the socket";
    struct stat info {};
    ASSERT_EQ(::stat(run.c_str(), &info), 0);
    // The mask leaves the permission bits without the file type. Root may do everything, the
    // folder's group may list and enter it, and others may do nothing.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    EXPECT_EQ(info.st_uid, 0u);

    // One replacement swaps the two users, so the same change has to open the way for one and
    // close it for the other.
    writeAllowedUsers(folder.path(), {kStranger});
    EXPECT_EQ(reaches(kStranger, true), 0) << "a user added to the list was kept out";
    EXPECT_EQ(reaches(kAllowedUser, false), 0) << "a user taken off the list still reached the socket";
    EXPECT_TRUE(welcomed(path));
}
