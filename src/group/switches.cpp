#include "group/switches.hpp"

#include "group/save_cfg.hpp"
#include "group/rights.hpp"

namespace orvinex::group {

SwitchCmd plainSwitch(const std::string& name, bool GroupCfg::*field, SwitchRights rights) {
    return SwitchCmd{"开" + name,          "关" + name,       field, rights, name + "当前已开",
                     name + "当前已关", "已开启" + name, "已关闭" + name};
}

bool handleSwitch(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view text,
                  std::span<const SwitchCmd> table) {
    for (const auto& s : table) {
        if (text != s.on && text != s.off) continue;
        if (s.rights == SwitchRights::Owner && !requireOwner(eng, e)) return true;
        if (s.rights == SwitchRights::Manager && !requireManager(eng, e, gc)) return true;
        const bool want = text == s.on;
        GroupCfgPtr current = gc ? gc : eng.groups().get(e.group_id);
        if ((*current).*s.field == want) {
            eng.reply(e, want ? s.alreadyOn : s.alreadyOff);
            return true;
        }
        const std::string reply = !want ? s.turnedOff : s.turnedOnFor ? s.turnedOnFor(*current) : s.turnedOn;
        saveCfg(eng, e, [&](GroupCfg& g) { g.*s.field = want; }, reply);
        return true;
    }
    return false;
}

}  // namespace orvinex::group
