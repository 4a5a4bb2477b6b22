#pragma once
// The masters' word commands and acting on a keyword hit (the typed durations they read are
// group/durations).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/group_store.hpp"
#include "group/command_context.hpp"
#include "group/durations.hpp"
#include "group/engine.hpp"

namespace orvinex::group {

using core::GroupCfg;
using core::GroupCfgPtr;
using core::GroupStore;

// Splits at "、", trims, drops empty pieces.
std::vector<std::string> splitWords(std::string_view text);

// The default word files, tried in this order in the program's folder.
struct DefaultWords {
    std::vector<std::string> added;
    int skipped = 0;
};
// Reads the first readable default word file of the first folder that has one and appends
// its new lines to the fuzzy words of `cfg` (all become fuzzy words).
Result<DefaultWords> loadDefaultFile(GroupCfg& cfg, const std::vector<std::filesystem::path>& folders);
// Where the default word files are looked for, in order (the executable's folder unless changed).
void setDefaultWordsFolders(std::vector<std::filesystem::path> folders);

std::string wordsListText(const GroupCfg& cfg);
std::string configText(const GroupCfg& cfg);

// The word commands of a master; true when consumed.
bool handleWordCmd(const CommandContext& c);
// Whether the text is one of the word commands ("加模糊词…", "开词汇检测" …), which only
// the masters may give.
bool isWordCommand(std::string_view text);
inline constexpr std::string_view kWordCommandRefusal = "权限不足：词汇指令仅限主人使用";

// Recalls the message, punishes the sender when configured, and tells the group; the notice
// shows the word masked. A word spread over several messages recalls every message in
// `spreadOver` (the event's own among them) and punishes once.
// `shown`, when given, is what the notice names instead of the masked word.
void executePunish(Engine& eng, const Event& e, const GroupCfgPtr& gc, std::string_view kind,
                   const std::string& word, const std::vector<int64_t>& spreadOver = {},
                   const std::optional<std::string>& shown = std::nullopt);

}  // namespace orvinex::group
