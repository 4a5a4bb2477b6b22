#pragma once
// The page's files (frontend/), embedded into the program at build time. Only these names
// are ever served to the window; nothing is read from disk.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/embedded_file.hpp"

namespace orvinex::desktop {

struct Asset {
    std::string_view path;
    std::string_view data;
    std::string_view mime;  // NUL-terminated
};

// The file at a page address path ("/" is the page itself), or none.
std::optional<Asset> findAsset(std::string_view path);
// The content type served for a file name.
std::string_view contentType(std::string_view path);

namespace detail {
// Generated from frontend/ by the build.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace orvinex::desktop
