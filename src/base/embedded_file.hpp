#pragma once
// A file made part of the program at build time (cmake/embed_files.cmake writes the tables).

#include <cstddef>
#include <string_view>

namespace orvinex {

struct EmbeddedFile {
    const char* path;  // "/" + the file's path relative to the folder it was taken from
    const unsigned char* data;
    std::size_t size;

    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

}  // namespace orvinex
