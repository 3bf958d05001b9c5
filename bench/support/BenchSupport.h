#pragma once

// Small helpers the process-level benchmarks (tunnel, application) share.
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvel::bench {

// A positive number from the environment, or the fallback.
inline int environmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Context switches, voluntary and not, of each thread of the process by thread id: each one is a wake-up of a
// thread (a timer, a poll return, a lock hand-over).
inline std::map<std::string, long> threadContextSwitches(pid_t pid)
{
    std::map<std::string, long> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        long total = 0;
        bool read = false;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::atol(line.c_str() + line.find(':') + 1);
                read = true;
            }
        if (read)
            threads[task.path().filename().string()] = total;
    }
    return threads;
}

// The wake-ups of a process over a window. Read often, so that a thread ending inside the window still counts
// up to its last reading (no other process can read the totals of ended threads), and one started inside it
// counts from zero. A plain difference of two sums would subtract an ended thread's whole history.
class ContextSwitchWindow {
public:
    explicit ContextSwitchWindow(pid_t pid) : pid_(pid), first_(threadContextSwitches(pid)), last_(first_) {}

    void sample()
    {
        for (const auto& [thread, switches] : threadContextSwitches(pid_))
            last_[thread] = switches;
    }

    long total() const
    {
        long total = 0;
        for (const auto& [thread, switches] : last_) {
            const auto started = first_.find(thread);
            total += switches - (started == first_.end() ? 0 : started->second);
        }
        return total;
    }

private:
    pid_t pid_;
    std::map<std::string, long> first_;
    std::map<std::string, long> last_;
};

// Resident memory of a process in kB: now (VmRSS) or the most it has had (VmHWM).
inline long residentKilobytes(const std::string& pid = "self", const std::string& field = "VmRSS:")
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return 0;
}

// Resident kB of a process by what is mapped (from /proc/<pid>/smaps): each file by its name, with the pages its
// own writes copied (relocated data) counted with it; "[heap]", "[stack]" and "anonymous" for the rest. Most first.
inline std::vector<std::pair<std::string, long>> residentByMapping(const std::string& pid)
{
    std::ifstream smaps("/proc/" + pid + "/smaps");
    std::vector<std::pair<std::string, long>> totals;
    std::string line, name;
    while (std::getline(smaps, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.find('-') < space) {
            // "start-end perms offset device inode [path]": the path begins after the fifth field.
            std::size_t field = space;
            for (int skip = 0; skip < 4 && field != std::string::npos; ++skip)
                field = line.find_first_not_of(' ', line.find(' ', field + 1));
            name = field == std::string::npos ? "anonymous" : line.substr(field);
            name = name.substr(name.find_last_of('/') + 1);
            continue;
        }
        if (line.rfind("Rss:", 0) != 0)
            continue;
        const long kilobytes = std::atol(line.c_str() + 4);
        auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == name; });
        if (it == totals.end())
            totals.emplace_back(name, kilobytes);
        else
            it->second += kilobytes;
    }
    std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return totals;
}

} // namespace korvel::bench
