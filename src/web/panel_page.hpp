#pragma once
// The remote panel's page (panel.html beside this file), embedded in the program at build
// time.

#include <cstddef>
#include <string_view>

#include "base/embedded_file.hpp"

namespace orvinex::web {

std::string_view panelPage();

namespace detail {
// Generated from panel.html by the build.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace orvinex::web
