#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// Forms of one piece of work timed against each other in one run, taking turns: each iteration of the
// benchmark is one round in which every form runs `batch` times, in an order that turns by one each round, timed
// by the thread's CPU clock (the machine is shared). The counters are each form's median ns per call over the
// rounds ("ns_") and its ratio to the first form's ("x_").
namespace korvel::bench {

struct RoundForm {
    std::string name;
    // The call's index in its batch; false stops the run with an error.
    std::function<bool(int index)> work;
};

inline double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline void runRounds(benchmark::State& state, const std::vector<RoundForm>& forms, int batch)
{
    std::vector<std::vector<double>> perCall(forms.size());
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t turn = 0; turn < forms.size(); ++turn) {
            const std::size_t f = (turn + round) % forms.size();
            const double began = threadSeconds();
            bool held = true;
            for (int i = 0; i < batch; ++i)
                held &= forms[f].work(i);
            perCall[f].push_back((threadSeconds() - began) * 1e9 / batch);
            if (!held)
                return state.SkipWithError((forms[f].name + " failed").c_str());
        }
        ++round;
    }
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    const double baseline = median(perCall[0]);
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const double ns = median(perCall[f]);
        state.counters["ns_" + forms[f].name] = ns;
        if (f > 0)
            state.counters["x_" + forms[f].name] = ns / baseline;
    }
}

} // namespace korvel::bench
