#pragma once

#include <gtest/gtest.h>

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

} // namespace korvel::testing

#define KORVEL_IN_NETWORK_NAMESPACE()                                                                                 \
    do {                                                                                                              \
        const auto korvelRole = ::korvel::testing::enterNetworkNamespace();                                           \
        if (korvelRole == ::korvel::testing::NamespaceRole::unavailable)                                              \
            GTEST_SKIP() << "the kernel refuses a user and network namespace here";                                   \
        if (korvelRole == ::korvel::testing::NamespaceRole::parentPassed) return;                                     \
    } while (0)
