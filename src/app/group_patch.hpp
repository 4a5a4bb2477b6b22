#pragma once
// Changes of a group's record as the front-ends send them: a partial object of the group
// file's keys, each value checked the way the chat command that sets it checks it. A list
// key takes the whole list, or {"add": […], "remove": […]} applied to the list as it is.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/group_store.hpp"

namespace orvinex::app {

// The longest list a front-end may store in one key.
inline constexpr std::size_t kMaxGroupListEntries = 100'000;

// Whether a key is one of the record's file keys that a front-end may write (the legacy
// official-bot keys are read-only).
bool writableGroupKey(std::string_view key);

// Checks every key of `patch` against `cfg` and returns the record with the patch applied,
// or the first refusal naming its key; `cfg` itself is never changed.
Result<core::GroupCfg> patchedGroup(const core::GroupCfg& cfg, const Json& patch);

// The keys of a patch in the order given (for the log line).
std::vector<std::string> patchKeys(const Json& patch);

}  // namespace orvinex::app
