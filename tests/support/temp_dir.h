// A fresh temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tavro_test {

class TempDir {
public:
    // The folder's name starts with `prefix`.
    explicit TempDir(const std::string &prefix = "tavro_test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string File(const std::string &name) const { return (std::filesystem::path(m_path) / name).string(); }
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace tavro_test
