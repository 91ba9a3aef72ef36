// A directory of its own for one test, removed with everything in it when
// the test ends, also when it fails.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orva::testing {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/orva-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when no directory could be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace orva::testing
