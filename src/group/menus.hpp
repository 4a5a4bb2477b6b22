#pragma once
// The menus table: the main menu listing the modules, and one menu per module with who
// answers its word.
// Texts are written with the built-in persona and brand words; sending replaces them.

#include <string>
#include <string_view>

namespace orvinex::group {

// The main menu ("雾橙菜单").
const std::string& mainMenu();
// "雾橙菜单" and its other names "菜单", "帮助".
bool isMainMenuWord(std::string_view text);
// A module's menu by its menu word ("词汇检测" …); nullptr for an unknown word.
const std::string* moduleMenu(std::string_view word);
// Whether the pipeline answers a module's menu word (else the module's command handler does).
bool pipelineAnswers(std::string_view word);
// The menu words subject to the menu permission: the main menu's, the modules' and "雾橙时长".
bool isMenuWord(std::string_view text);

}  // namespace orvinex::group
