/*
 * Walks the arguments once from left to right and stops at the first that settles the matter: help
 * or version on out, a refusal on err, or nullopt so that the program starts. A separate query
 * asks the kernel for effective capability bits and shares no state with the scan.
 */
#include "platform/process/CommandLine.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>

namespace korvel::platform {
namespace {

bool isProgramOption(const char* argument, const std::vector<std::string>& options)
{
    // An entry ending in '=' matches as a prefix: "--mode=" accepts "--mode=fast" but not plain
    // "--mode". Other entries must match the whole argument.
    for (const auto& option : options) {
        const bool takesValue = !option.empty() && option.back() == '=';
        if (takesValue ? std::strncmp(argument, option.c_str(), option.size()) == 0 : option == argument)
            return true;
    }
    return false;
}

} // namespace

std::optional<int> answerCommandLine(std::span<char* const> arguments, const CommandLineAnswers& answers,
                                     std::FILE* out, std::FILE* err)
{
    for (const char* argument : arguments) {
        // A null pointer ends the scan just as "--" does.
        if (!argument || std::strcmp(argument, "--") == 0)
            break;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(answers.help.c_str(), out);
            // The flush brings a failed write, such as to a full disk, into the exit status.
            return std::fflush(out) == 0 ? 0 : 1;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fprintf(out, "%s %s\n", answers.name.c_str(), answers.version.c_str());
            return std::fflush(out) == 0 ? 0 : 1;
        }
        if (answers.refuseOtherArguments) {
            std::fprintf(err, "%s: unknown argument '%s'\nTry '%s --help'.\n", answers.name.c_str(), argument,
                         answers.name.c_str());
            return 2;
        }
        // Accepted arguments do not end the scan, so a later "--help" is still answered.
        if (std::strncmp(argument, "--", 2) == 0 && !isProgramOption(argument, answers.programOptions)) {
            std::fprintf(err, "%s: unknown option '%s'\n%s", answers.name.c_str(), argument, answers.help.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

bool hasEffectiveCapability(int capability)
{
    if (capability < 0 || capability >= 64)
        return false;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero selects the calling thread.
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // The mask spans two 32-bit words: capability 38 is bit 6 of data[1]. The range check above
    // keeps the index at 0 or 1.
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

} // namespace korvel::platform
