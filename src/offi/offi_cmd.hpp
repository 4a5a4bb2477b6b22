#pragma once
// The group commands of the official-bot relay: switching it, choosing how replies are
// rendered, the Markdown top image, binding and unbinding, naming bots and listing them.

#include <functional>
#include <string>

#include "group/engine.hpp"
#include "offi/offi_bind.hpp"
#include "offi/offi_mgr.hpp"

namespace orvinex::offi {

class OffiCommands {
public:
    OffiCommands(OffiMgr& mgr, group::Engine& eng, OffiBinder& binder) : mgr_(mgr), eng_(eng), binder_(binder) {}

    // Taken or not.
    bool handleOffiCmd(const group::CommandContext& c);
    // The bots with their state, one line each.
    std::string offiListText() const;

private:
    // Changes the group's record and saves; replies the text, with the save-failure note
    // when the save failed.
    void change(const Event& e, const std::function<void(OffiGroupState&)>& fn, const std::string& text);
    void rename(const Event& e, const std::string& arg);
    // The commands, one function each, and their route table.
    struct Routes;

    OffiMgr& mgr_;
    group::Engine& eng_;
    OffiBinder& binder_;
};

}  // namespace orvinex::offi
