#include "desktop/assets.hpp"

namespace orvinex::desktop {

std::string_view contentType(std::string_view path) {
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
    };
    for (const auto& t : kTypes)
        if (path.ends_with(t.ext)) return t.mime;
    return "application/octet-stream";
}

std::optional<Asset> findAsset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
        const auto& f = detail::kEmbeddedFiles[i];
        if (path == f.path) return Asset{f.path, f.text(), contentType(path)};
    }
    return std::nullopt;
}

}  // namespace orvinex::desktop
