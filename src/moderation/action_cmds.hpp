#pragma once
// The action record for managers: "查操作记录" lists the newest actions of the group (or of
// one member), "撤销操作N" undoes one of them through the engine's door (an unmute, the
// whole-group mute off, a list removal, the previous card back). The undo is recorded too.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/group_store.hpp"
#include "group/action_log.hpp"
#include "group/engine.hpp"
#include "group/registry.hpp"
#include "platform/task_scope.hpp"

namespace orvinex::moderation {

// What an undo came to: done or not, and the text for the one who asked.
using UndoDone = std::function<void(bool ok, const std::string& message)>;

// Undoes entry `n` of the group, asked for by `by`; `done` gets "已撤销操作%d：…" or why not
// (possibly later, when the peer answers, never on the caller's thread).
void undoAction(group::Engine& eng, int64_t group, int64_t n, int64_t by, UndoDone done);

// Why an entry cannot be undone, in words; "" when it can (unless it is undone already).
std::string undoBlocker(const group::LogEntry& e);

// "操作N的效果已结束" when the effect of an entry is over (a mute's time ran out, a later
// unmute or kick lifted it) or a later action of its kind took its place; "" otherwise.
std::string effectEnded(group::Engine& eng, const group::LogEntry& e);

// The lines of "查操作记录" (of one member when `target` is set).
std::string actionListText(group::Engine& eng, int64_t group, std::optional<int64_t> target);

// The commands read the record in a task of their own, one at a time and in order: the event
// worker never waits for the database.
class ActionCommands final : public group::Feature {
public:
    explicit ActionCommands(group::Engine& eng) : eng_(eng), queue_(eng.scope(), "操作记录") {}
    std::string_view name() const override { return "操作记录"; }
    void wire(group::Registry& reg) override;
    // The new account's record is read in a task, before its first action needs it.
    void accountSwitched() override;

private:
    static bool listCmd(ActionCommands& self, const group::CommandContext& c, std::string_view arg);
    static bool undoCmd(ActionCommands& self, const group::CommandContext& c, std::string_view arg);

    group::Engine& eng_;
    platform::SerialQueue queue_;
};

}  // namespace orvinex::moderation
