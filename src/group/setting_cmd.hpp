#pragma once
// The chat commands that set one key of the group's record, read and checked by that key's
// declaration (core/group_settings.def): the argument's form, the bounds, the usage line,
// the refusal and the reply all come from there, so the chat and the front-ends agree.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/group_settings.hpp"
#include "group/engine.hpp"

namespace orvinex::group {

// The word of the chat command that sets the key, as its declaration gives it (a route
// table's row for that command uses it).
std::string_view chatWord(int64_t GroupCfg::*member);
std::string_view chatWord(std::string GroupCfg::*member);

// Reads the number a chat command gives for the key, in the key's declared form: a whole
// number (beyond 64 bits it reads as the largest), or a duration ("10分钟"; a bare number
// counts seconds or minutes, "0" is 0). nullopt when it does not read.
std::optional<int64_t> readNumber(const core::Setting& s, std::string_view arg);

// The declaration's reply for a number stored: {0} the number, {1} it as a duration
// ("10分钟") when the key holds seconds; the zero reply for 0 when there is one.
std::string numberReply(const core::Setting& s, int64_t value);

// Runs a command that sets one number: answers the usage line when the argument does not
// read, the declaration's refusal when it is out of bounds, or saves the value (brought into
// the bounds where the declaration says so) and answers `reply(value)`, by default the
// declaration's reply. The caller has checked who may use it.
void setNumber(Engine& eng, const Event& e, int64_t GroupCfg::*member, std::string_view arg,
               const std::function<std::string(int64_t)>& reply = {});

}  // namespace orvinex::group
