#pragma once
// The path of every group message: the stages of stages.hpp, walked in order. The
// pipeline claims its own stages (the bot's own messages, logging, the per-group switch,
// the black list, the menu permission, menus, command routes, word commands, usage lines
// and keyword detection); the features claim the others.

#include <string_view>

#include "group/command_context.hpp"
#include "group/command_text.hpp"
#include "group/registry.hpp"
#include "group/save_cfg.hpp"
#include "group/word_window.hpp"

namespace orvinex::group {

class Engine;

class Pipeline final : public Feature {
public:
    explicit Pipeline(Engine& eng);
    std::string_view name() const override { return "消息处理"; }
    void wire(Registry& reg) override;

    // One group message through the claimed stages, until one takes it.
    void onGroupMessage(const Event& e);

private:
    bool ownMessage(const GroupMessage& m);
    void logMessage(const GroupMessage& m);
    bool switchedOff(const GroupMessage& m);
    bool blacklisted(const GroupMessage& m);
    bool newcomerChecks(const GroupMessage& m);
    bool menuRights(const GroupMessage& m);
    bool menus(const GroupMessage& m);
    bool commands(const GroupMessage& m);
    bool wordCommands(const GroupMessage& m);
    bool usage(const GroupMessage& m);
    bool keywords(const GroupMessage& m);
    // Keyword detection of a message that reached the end of the path; true on a hit.
    bool detectWords(const Event& e, const GroupCfgPtr& gc, std::string_view text);

    Engine& eng_;
    WordWindow window_;  // the event worker's own
};

}  // namespace orvinex::group
