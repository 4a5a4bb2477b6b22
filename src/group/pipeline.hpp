#pragma once
// The path of every group message: logging and counting, the per-group switch, the
// moderation steps, menus, the command handlers in their fixed order, the masters' word
// commands, question-and-answer replies and keyword detection.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/group_store.hpp"
#include "group/registry.hpp"
#include "group/word_window.hpp"

namespace orvinex::group {

using core::GroupStore;

class Engine;

// The path of every group message. The steps and handlers come from the engine's registry.
class Pipeline {
public:
    explicit Pipeline(Engine& eng);
    void onGroupMessage(const Event& e);

private:
    // Keyword detection of a message; true when it hit (and was acted on).
    bool detectWords(const Event& e, const GroupCfgPtr& gc, std::string_view text);
    // Whether keyword detection looks at the member's messages in the group.
    static bool detectable(const GroupCfg& g, const core::Config& cfg, int64_t user);

    Engine& eng_;
    WordWindow window_;  // the event worker's own
};

// The segments' command text: text segments as they are, at-segments as "@" + qq.
std::string commandText(const Message& segments);
// The log form of a message.
std::string describeMessage(const Message& segments);
// "@" followed by a positive number.
std::optional<int64_t> parseAt(std::string_view text);
// "@" + number, or a bare positive number.
std::optional<int64_t> parseTarget(std::string_view text);
// The persona rule: the configured bot name stands for the built-in word; the built-in word
// itself is then no longer accepted (the result is a single NUL character). The result is
// the text itself when nothing changes, else written into `buf`.
std::string_view applyPersona(std::string_view text, std::string_view botName, std::string& buf);

// Saves a change of the group's record and replies the text; a failed save adds a note.
void saveCfg(Engine& eng, const Event& e, const std::function<void(GroupCfg&)>& change, const std::string& text);
// The same for a change that decides inside the store's update what it does (so no
// concurrent edit is lost): when changed() is false afterwards, unchanged() answers instead.
void saveCfgIf(Engine& eng, const Event& e, const std::function<void(GroupCfg&)>& change,
               const std::function<bool()>& changed, const std::function<std::string()>& text,
               const std::function<void()>& unchanged);

}  // namespace orvinex::group
