/*
 * Makes a uniquely named temporary folder, reads and writes files below it by relative path, and
 * deletes it when the object goes away.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <cstdlib>
#include <stdexcept>

#include <stdlib.h>

namespace orvinex::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvinex-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside tmpl itself, so path_ can be taken from it only
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // ORVINEX_KEEP_TEMP=1 keeps the folder for a look afterwards (e.g. a profiler's symbols).
    if (const char* keep = std::getenv("ORVINEX_KEEP_TEMP"); keep && *keep == '1') return;
    std::error_code ec;
    // Owner rights come back first, since deletion fails in a folder the owner cannot write to;
    // errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
    auto p = path_ / std::string(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

std::string TempDir::read(std::string_view rel) const {
    std::ifstream in(path_ / std::string(rel), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvinex::test
