#pragma once
// Saving a command's change of the group's record, with the reply that reports it.

#include <functional>
#include <string>

#include "core/group_store.hpp"
#include "onebot/event.hpp"

namespace orvinex::group {

class Engine;

// Saves a change of the group's record and replies the text; a failed save adds a note.
void saveCfg(Engine& eng, const onebot::Event& e, const std::function<void(core::GroupCfg&)>& change,
             const std::string& text);
// The same for a change that decides inside the store's update what it does (so no
// concurrent edit is lost): when changed() is false afterwards, unchanged() answers instead.
void saveCfgIf(Engine& eng, const onebot::Event& e, const std::function<void(core::GroupCfg&)>& change,
               const std::function<bool()>& changed, const std::function<std::string()>& text,
               const std::function<void()>& unchanged);

}  // namespace orvinex::group
