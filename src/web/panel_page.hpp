#pragma once
// The remote panel's page (panel.html beside this file), embedded in the program at build
// time.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/embedded_file.hpp"

namespace orvinex::web {

std::string_view panelPage();

// A file the panel shares with the window's page ("/assets/calls.js", "/assets/groups.js", …).
struct SharedAsset {
    std::string_view data;
    std::string_view mime;
};
std::optional<SharedAsset> sharedAsset(std::string_view path);

namespace detail {
// Generated from panel.html by the build.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace orvinex::web
