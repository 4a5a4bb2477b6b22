#include "app/action_ops.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "group/action_log.hpp"
#include "group/action_outcome.hpp"
#include "moderation/action_cmds.hpp"

namespace orvinex::app {

namespace {
constexpr std::string_view kNoEngine = "引擎未就绪，请重启面板";
constexpr int64_t kMaxPage = 100;
// An undo that waits for the peer: longer than the action's own time-out.
constexpr auto kUndoWait = std::chrono::seconds(15);

OrderedJson entryJson(group::Engine& eng, const group::LogEntry& e) {
    const group::Outcome outcome = group::outcomeOf(e);
    const bool undoable = !e.undone && moderation::undoBlocker(e).empty() && moderation::effectEnded(eng, e).empty();
    return OrderedJson{{"n", e.n},
                       {"time", e.time},
                       {"kind", e.kind},
                       {"kind_text", group::kindText(e)},
                       {"group", e.group},
                       {"target", e.target},
                       {"target_name", e.targetName},
                       {"value", e.value},
                       {"reason", e.reason},
                       {"result", e.result},
                       {"outcome", outcome.code},
                       {"outcome_text", outcome.text},
                       {"undone", e.undone},
                       {"undoable", undoable}};
}
}  // namespace

OrderedJson groupActionsJson(group::Engine* eng, int64_t group, int64_t before, int64_t limit) {
    if (!eng) return OrderedJson{{"ok", false}, {"message", kNoEngine}};
    limit = std::clamp<int64_t>(limit, 1, kMaxPage);
    auto page = eng->actions().page(group, std::nullopt, before > 0 ? before : 0, static_cast<std::size_t>(limit));
    OrderedJson entries = OrderedJson::array();
    for (const auto& e : page.entries) entries.push_back(entryJson(*eng, e));
    return OrderedJson{{"ok", true}, {"entries", std::move(entries)}, {"more", page.more}};
}

OrderedJson undoActionJson(group::Engine* eng, int64_t group, int64_t n) {
    if (!eng) return OrderedJson{{"ok", false}, {"message", kNoEngine}};
    auto outcome = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = outcome->get_future();
    moderation::undoAction(*eng, group, n, 0, [outcome](bool ok, const std::string& message) {
        outcome->set_value({ok, message});
    });
    if (future.wait_for(kUndoWait) != std::future_status::ready)
        return OrderedJson{{"ok", false}, {"message", fmt::format("撤销操作{}：等待回应超时", n)}};
    auto [ok, message] = future.get();
    return OrderedJson{{"ok", ok}, {"message", message}};
}

}  // namespace orvinex::app
