#pragma once

// The process-level benchmarks run inside a user and network namespace of their own. The copy inside has its
// output captured, so it writes its report to a file that the outer copy prints.
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace korvel::bench {

// Enters the namespace, the report going to the file `variable` names (one in `folder` unless it is set). The
// outer copy prints the report once the inner one passed; the copy that goes on gets `inside`.
inline testing::NamespaceRole enterNamespaceWithReport(const char* variable, const std::filesystem::path& folder)
{
    const char* named = std::getenv(variable);
    const std::string report = named ? std::string(named) : (folder / "report.txt").string();
    ::setenv(variable, report.c_str(), 1);
    const auto role = testing::enterNetworkNamespace();
    if (role == testing::NamespaceRole::parentPassed)
        std::cout << testing::readTextFile(report) << std::flush;
    return role;
}

} // namespace korvel::bench
