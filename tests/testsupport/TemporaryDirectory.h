#pragma once

#include <filesystem>
#include <string>

namespace korvel::testing {

// A fresh directory (mkdtemp, 0700) under the process's temporary directory, removed with everything in it when
// the object goes. Tests run in parallel, so no test may write below a fixed path.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "korvel-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Gives this process a private temporary, configuration, data, cache and state directory (TMPDIR and the XDG
// variables), so code that falls back to default locations never touches the user's files or another test
// process's. Called once by the test main before anything reads those variables; removed at exit.
void isolateProcessDirectories();

} // namespace korvel::testing
