#pragma once
// The action record as both front-ends show it: a page of a group's entries and the undo of
// one, as JSON ({"ok":true,"entries":[…],"more":…} and {"ok":…,"message":…}).

#include <cstdint>

#include "base/json.hpp"
#include "group/engine.hpp"

namespace orvinex::app {

// The entries of a group numbered below `before` (0: from the newest), newest first, at
// most `limit` (1-100). No engine: {"ok":false,"message":…}.
OrderedJson groupActionsJson(group::Engine* eng, int64_t group, int64_t before, int64_t limit);
// Undoes entry `n` of a group for the operator and waits (bounded) for the peer's answer.
OrderedJson undoActionJson(group::Engine* eng, int64_t group, int64_t n);

}  // namespace orvinex::app
