#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

// Network tests run in a user and network namespace of their own: the test re-executes itself (only this
// one test) under `unshare -Urn`, and the copy inside runs the body. Every address such a test uses lives in
// that namespace.
enum class NamespaceRole { inside, parentPassed, unavailable };
NamespaceRole enterNetworkNamespace();
// A network namespace alone, for tests that need the machine's users (a peer of another uid): only when run
// as root, since that namespace has no users of its own to map.
NamespaceRole enterNetworkNamespaceKeepingUsers();

// Runs a program (no shell) and returns its exit status; output collects stdout and stderr.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
// Output of `ip <args>`; fails the test when ip fails.
std::string ipOutput(const std::vector<std::string>& args);

// The loopback link up and a stand-in for the machine's own network: kvphys0, one end of a veth pair, with
// 192.0.2.2/24 and a default route through 192.0.2.1.
void prepareStandInNetwork();
std::string readTextFile(const std::filesystem::path& path);
// What the namespace shows of everything a tunnel host may touch, with the resolver file's text.
std::string tunnelHostVisibleState(const std::filesystem::path& resolvConf);

// Debian's dnsmasq as a name server that knows only what it is given (`--host-record=name,address`,
// `--cname=alias,target`, `--local=/domain/` for names it answers as unknown) and listens on one address of the
// namespace it runs in (`prefix` runs it in another one, through nsenter). Stopped when the object goes.
class TestNameServer {
public:
    TestNameServer() = default;
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    // An empty text once it answers, else what failed.
    std::string start(const std::string& listenAddress, const std::vector<std::string>& records,
                      const std::filesystem::path& log, const std::vector<std::string>& prefix = {});
    // Its log: one line per query among others.
    std::string log() const { return readTextFile(log_); }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

} // namespace korvel::testing

#define KORVEL_IN_NETWORK_NAMESPACE()                                                                                  \
    do {                                                                                                               \
        const auto korvelRole = ::korvel::testing::enterNetworkNamespace();                                            \
        if (korvelRole == ::korvel::testing::NamespaceRole::unavailable)                                               \
            GTEST_SKIP() << "the kernel refuses a user and network namespace here";                                    \
        if (korvelRole == ::korvel::testing::NamespaceRole::parentPassed)                                              \
            return;                                                                                                    \
    } while (0)

#define KORVEL_IN_NETWORK_NAMESPACE_KEEPING_USERS()                                                                    \
    do {                                                                                                               \
        const auto korvelRole = ::korvel::testing::enterNetworkNamespaceKeepingUsers();                                \
        if (korvelRole == ::korvel::testing::NamespaceRole::unavailable)                                               \
            GTEST_SKIP() << "needs root and a network namespace of its own";                                           \
        if (korvelRole == ::korvel::testing::NamespaceRole::parentPassed)                                              \
            return;                                                                                                    \
    } while (0)
