#pragma once
// The fixed menu texts: the main menu listing the modules, and one menu per module.
// Texts are written with the built-in persona and brand words; sending replaces them.

#include <string>
#include <string_view>

namespace orvinex::group {

// The main menu ("雾橙菜单").
const std::string& mainMenu();
// A module's menu by its menu word ("词汇检测" …); nullptr for an unknown word.
const std::string* moduleMenu(std::string_view word);
// The 25 menu names subject to the menu permission.
bool isMenuWord(std::string_view text);

}  // namespace orvinex::group
