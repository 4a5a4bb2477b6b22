#pragma once
// The remote panel's page (panel.html beside this file), embedded in the program at build
// time.

#include <string_view>

namespace orvinex::web {

std::string_view panelPage();

}  // namespace orvinex::web
