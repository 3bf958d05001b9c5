#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::platform {

// What an executable tells about itself before it starts anything (no window, no service, no privilege):
// `--help` (or `-h`) and `--version`, up to a `--` that ends the options.
struct CommandLineAnswers {
    // The executable's name as its manual page names it ("korvelvpn").
    std::string name;
    std::string version;
    // The usage text `--help` prints, ending in a newline.
    std::string help;
    // Whether any other argument is refused (a hint on standard error, status 2) instead of being left for the
    // program.
    bool refuseOtherArguments = false;
    // Otherwise the program's own options with two dashes, left for it (one ending in '=' takes its value there);
    // any other argument with two dashes is refused with the usage on standard error, status 2. Arguments with
    // one dash (Qt's own options) and without any are left for the program.
    std::vector<std::string> programOptions = {};
};

// The status to exit with when the arguments (argv without the program's name) were answered here; nullopt to
// start as usual. Help and the version go to out, a refusal to err.
std::optional<int> answerCommandLine(std::span<char* const> arguments, const CommandLineAnswers& answers,
                                     std::FILE* out = stdout, std::FILE* err = stderr);

// Whether this process holds the capability (a CAP_* number) in its effective set.
bool hasEffectiveCapability(int capability);

} // namespace korvel::platform
