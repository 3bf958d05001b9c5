/*
 * Gives the tunnel host tests their surroundings: child programs with captured output, a small
 * veth network, a dnsmasq name server and a way to run a test in its own network namespace. To
 * enter one, the test binary is started again under unshare with a filter for the current test,
 * and an environment variable tells that second process that it is already inside. The parent only
 * judges the child's exit status. prepareStandInNetwork changes links and routes of whatever
 * namespace it runs in, so it belongs after the entry.
 */
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include "platform/network/LinuxRouting.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace korvel::testing {
namespace {

// Holds "1" in the environment of the test process started inside the namespace.
constexpr const char* kInsideVariable = "KORVEL_NETNS_INSIDE";

std::string selfPath()
{
    char buffer[4096];
    const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating null, so the length comes from its result.
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace

// Waits for the program to end and returns its exit code, or 128 plus the signal number if a
// signal ended it: SIGKILL, 9, gives 137. A pipe or spawn failure gives -1. Standard output and
// error arrive in one text, in the order written.
int runProgram(const std::vector<std::string>& argv, std::string* output)
{
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made at 1 and
    // 2 stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // Reading to the end of file comes before waitpid, since a child that fills the pipe would
    // otherwise block and never exit. The end comes once all write ends are closed, which is why
    // the parent closes its own first. After a failed spawn it comes at once and the text is
    // empty.
    for (;;) {
        const auto n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (output)
        *output = text;
    if (spawned != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ipOutput(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const int status = runProgram(argv, &output);
    // A failing ip command marks the test as failed but does not stop the caller.
    EXPECT_EQ(status, 0) << "ip failed: " << output;
    return output;
}

void prepareStandInNetwork()
{
    platform::LinuxRouting routing;
    routing.setLinkUp(1, std::nullopt);
    ipOutput({"link", "add", "kvphys0", "type", "veth", "peer", "name", "kvpeer0"});
    // No IPv6 link-local addresses, whose duplicate detection would change the picture while the test looks.
    ipOutput({"link", "set", "kvphys0", "addrgenmode", "none"});
    ipOutput({"link", "set", "kvpeer0", "addrgenmode", "none"});
    ipOutput({"link", "set", "kvpeer0", "up"});
    ipOutput({"link", "set", "kvphys0", "up"});
    ipOutput({"addr", "add", "192.0.2.2/24", "dev", "kvphys0"});
    ipOutput({"route", "add", "default", "via", "192.0.2.1", "dev", "kvphys0"});
}

// A file that cannot be opened reads as empty text, which the wait in TestNameServer::start relies
// on no less than on its contents.
std::string readTextFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Joins links, addresses, rules, routes and the resolver file into one string, so that two
// snapshots can be compared as a whole.
std::string tunnelHostVisibleState(const std::filesystem::path& resolvConf)
{
    return ipOutput({"-d", "link", "show"}) + ipOutput({"addr", "show"}) + ipOutput({"-4", "rule", "show"}) +
           ipOutput({"-6", "rule", "show"}) + ipOutput({"-4", "route", "show", "table", "all"}) +
           ipOutput({"-6", "route", "show", "table", "all"}) + readTextFile(resolvConf);
}

TestNameServer::~TestNameServer()
{
    // A pid of -1 passed to kill would signal every process the caller may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Returns an empty string once the server runs, otherwise the reason it does not. The prefix words
// come before dnsmasq, so another command can launch it; pid_ is then the process started from
// that command.
std::string TestNameServer::start(const std::string& listenAddress, const std::vector<std::string>& records,
                                  const std::filesystem::path& log, const std::vector<std::string>& prefix)
{
    log_ = log;
    std::vector<std::string> argv = prefix;
    // In a user namespace it cannot change its user or groups: it stays as it is.
    const std::vector<std::string> fixed{"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--listen-address=" + listenAddress,
                                         "--user=root",
                                         "--group=",
                                         "--pid-file=",
                                         "--log-queries",
                                         "--log-facility=-"};
    argv.insert(argv.end(), fixed.begin(), fixed.end());
    argv.insert(argv.end(), records.begin(), records.end());
    // Truncating matters: a start message left from an earlier run would end the wait below too
    // early.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot open the name server's log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (spawned != 0) {
        pid_ = -1;
        return "cannot start dnsmasq";
    }
    // It binds its socket before it says it has started.
    for (int round = 0; round < 1000; ++round) {
        // Polls every 10 ms for 1000 rounds, about ten seconds in all.
        if (readTextFile(log).find("started, version") != std::string::npos)
            return {};
        // This waitpid has already reaped the process, so pid_ is cleared to keep the destructor
        // from signalling a number that may be in use again.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return "dnsmasq ended: " + readTextFile(log);
        }
        ::usleep(10000);
    }
    // pid_ stays set here, so the destructor still ends the process.
    return "dnsmasq did not start: " + readTextFile(log);
}

namespace {

// Has to be called from a running test, whose name becomes the filter. Only the inside role should
// go on with the test body.
NamespaceRole enterWith(const std::string& options)
{
    if (const char* inside = std::getenv(kInsideVariable); inside && std::strcmp(inside, "1") == 0) {
        return NamespaceRole::inside;
    }
    // Tries the same options on a harmless command first, so a system that forbids namespaces is
    // told apart from a failing test.
    if (runProgram({"unshare", options, "true"}) != 0)
        return NamespaceRole::unavailable;

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    ::setenv(kInsideVariable, "1", 1);
    // The child inherits the variable through environ. It is removed again afterwards, or the next
    // test in this process would take itself to be inside.
    std::string output;
    const int status = runProgram({"unshare", options, "--", selfPath(), filter}, &output);
    ::unsetenv(kInsideVariable);
    // The child's output is shown only on failure, which is recorded here and not in the returned
    // role.
    EXPECT_EQ(status, 0) << "inside the namespace:\n" << output;
    return NamespaceRole::parentPassed;
}

} // namespace

NamespaceRole enterNetworkNamespace()
{
    // The user namespace maps the caller to root, which lets an ordinary user create and configure
    // the network namespace.
    return enterWith("-Urn");
}

NamespaceRole enterNetworkNamespaceKeepingUsers()
{
    // Without a user namespace, creating a network namespace needs real privileges.
    if (::geteuid() != 0)
        return NamespaceRole::unavailable;
    return enterWith("-n");
}

} // namespace korvel::testing
