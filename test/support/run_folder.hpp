#ifndef VEXOLAN_TEST_SUPPORT_RUN_FOLDER_HPP
#define VEXOLAN_TEST_SUPPORT_RUN_FOLDER_HPP

#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

// A fresh folder "run" beside an empty "data" under a scratch root, made the working
// directory for the object's life, so that the options file "../data/cmd.json" is
// the test's own and never the machine's.
class RunFolder {
public:
    explicit RunFolder(const std::string &name)
        : root_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))),
          previous_(std::filesystem::current_path()) {
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::current_path(root_ / "run");
    }
    ~RunFolder() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(root_);
    }
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    // The scratch root that holds "run" and "data".
    const std::filesystem::path &root() const { return root_; }

private:
    std::filesystem::path root_, previous_;
};

} // namespace test_support

#endif
