#include "web/panel_page.hpp"

namespace orvinex::web {

std::string_view panelPage() { return detail::kEmbeddedFiles[0].text(); }

std::optional<SharedAsset> sharedAsset(std::string_view path) {
    struct Shared {
        std::string_view path, file, mime;
    };
    static constexpr Shared kShared[] = {
        {"/assets/calls.js", "/frontend/assets/calls.js", "text/javascript; charset=utf-8"},
        {"/assets/groups.js", "/frontend/assets/groups.js", "text/javascript; charset=utf-8"},
        {"/assets/groups_activity.js", "/frontend/assets/groups_activity.js", "text/javascript; charset=utf-8"},
        {"/assets/groups.css", "/frontend/assets/groups.css", "text/css; charset=utf-8"},
    };
    for (const auto& s : kShared) {
        if (path != s.path) continue;
        for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i)
            if (s.file == detail::kEmbeddedFiles[i].path) return SharedAsset{detail::kEmbeddedFiles[i].text(), s.mime};
    }
    return std::nullopt;
}

}  // namespace orvinex::web
