#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

// Network tests run in a user and network namespace of their own: the test re-executes itself (only this
// one test) under `unshare -Urn`, and the copy inside runs the body. Every address such a test uses lives in
// that namespace.
enum class NamespaceRole { inside, parentPassed, unavailable };
NamespaceRole enterNetworkNamespace();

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

} // namespace korvel::testing

#define KORVEL_IN_NETWORK_NAMESPACE()                                                                                 \
    do {                                                                                                              \
        const auto korvelRole = ::korvel::testing::enterNetworkNamespace();                                           \
        if (korvelRole == ::korvel::testing::NamespaceRole::unavailable)                                              \
            GTEST_SKIP() << "the kernel refuses a user and network namespace here";                                   \
        if (korvelRole == ::korvel::testing::NamespaceRole::parentPassed) return;                                     \
    } while (0)
