#ifndef VEXOLAN_TEST_SUPPORT_TEMPORARY_FOLDER_HPP
#define VEXOLAN_TEST_SUPPORT_TEMPORARY_FOLDER_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes away.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &prefix = "vexolan") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        root = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::string &path() const { return root; }

    // The path of a file or folder inside this folder.
    std::string at(const std::string &relative) const { return root + "/" + relative; }

    // Writes the bytes to the relative path, creating its folders; returns the full path.
    std::string write(const std::string &relative, const std::string &bytes) const {
        const std::filesystem::path path = at(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream stream(path, std::ios::binary);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Writes the lines, each ended by a newline.
    std::string writeLines(const std::string &relative, const std::vector<std::string> &lines) const {
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        return write(relative, text);
    }

private:
    std::string root;
};

} // namespace test_support

#endif
