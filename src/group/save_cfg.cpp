#include "group/save_cfg.hpp"

#include "core/log.hpp"
#include "group/engine.hpp"

namespace orvinex::group {

using core::logErr;

namespace {
// Replies after a save; a failed save adds the note that the change may not survive.
void replySaved(Engine& eng, const onebot::Event& e, const Result<core::GroupCfgPtr>& saved, const std::string& text) {
    if (!saved) {
        logErr("[配置]", "保存失败: {}", saved.error());
        eng.reply(e, text + "\n（注意：配置保存失败，重启后可能丢失）");
        return;
    }
    eng.reply(e, text);
}
}  // namespace

void saveCfg(Engine& eng, const onebot::Event& e, const std::function<void(core::GroupCfg&)>& change,
             const std::string& text) {
    replySaved(eng, e, eng.groups().commit(e.group_id, change), text);
}

void saveCfgIf(Engine& eng, const onebot::Event& e, const std::function<void(core::GroupCfg&)>& change,
               const std::function<bool()>& changed, const std::function<std::string()>& text,
               const std::function<void()>& unchanged) {
    auto saved = eng.groups().commit(e.group_id, change);
    if (!changed()) return unchanged();
    replySaved(eng, e, saved, text());
}

}  // namespace orvinex::group
