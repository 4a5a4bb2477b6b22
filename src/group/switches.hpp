#pragma once
// The switch commands of group settings ("开撤回提示" / "关撤回提示" …) as tables: the two
// words, the field, who may use them and the replies. One helper runs every table.

#include <functional>
#include <span>
#include <string>

#include "group/engine.hpp"

namespace orvinex::group {

enum class SwitchRights { Caller, Manager, Owner };  // Caller: the handler checked already

struct SwitchCmd {
    std::string on;   // "开撤回提示"
    std::string off;  // "关撤回提示"
    bool GroupCfg::*field;
    SwitchRights rights;
    std::string alreadyOn;   // answered without saving when nothing changes
    std::string alreadyOff;
    std::string turnedOn;    // answered after saving
    std::string turnedOff;
    // Replaces turnedOn when the reply depends on the record (e.g. the current mode).
    std::function<std::string(const GroupCfg&)> turnedOnFor = nullptr;
};

// The usual texts: "X当前已开" / "X当前已关", "已开启X" / "已关闭X".
SwitchCmd plainSwitch(const std::string& name, bool GroupCfg::*field, SwitchRights rights);

// When the text is one of the table's words: checks the rights, answers an unchanged
// switch without saving, or saves (durably) and answers. True when consumed.
bool handleSwitch(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view text,
                  std::span<const SwitchCmd> table);

}  // namespace orvinex::group
