#include "web/panel_page.hpp"

namespace orvinex::web {

std::string_view panelPage() { return detail::kEmbeddedFiles[0].text(); }

}  // namespace orvinex::web
