#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvinex::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }
    // Writes a file (creating parents) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;
    // Reads a file; empty when missing.
    std::string read(std::string_view rel) const;

private:
    std::filesystem::path path_;
};

}  // namespace orvinex::test
