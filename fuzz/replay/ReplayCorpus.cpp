// Runs fuzz targets over their corpus folders in an ordinary (sanitized) build, without libFuzzer: every
// stored input must pass again. Each target's entry point is compiled under its own name (see
// tests/CMakeLists.txt), so one executable holds them all.
//
//   korvel_fuzz_replay <target> <corpus folder>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define KORVEL_FUZZ_TARGET(name) extern "C" int korvelFuzz_##name(const std::uint8_t*, std::size_t);
#include "KorvelFuzzTargets.h"
#undef KORVEL_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
    std::string_view name;
    Entry entry;
};

constexpr Target targets[] = {
#define KORVEL_FUZZ_TARGET(name) {#name, korvelFuzz_##name},
#include "KorvelFuzzTargets.h"
#undef KORVEL_FUZZ_TARGET
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <target> <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string_view wanted = argv[1];
    const auto target =
        std::find_if(std::begin(targets), std::end(targets), [&](const Target& t) { return t.name == wanted; });
    if (target == std::end(targets)) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    // An empty corpus would pass without testing anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "the corpus %s holds no inputs\n", argv[2]);
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs passed\n", argv[1], inputs.size());
    return 0;
}
