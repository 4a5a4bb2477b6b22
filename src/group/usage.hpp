#pragma once
// The usage line of a command whose argument did not parse. The owner, an admin or a master
// who starts a message with a command word meant the command: a silent bot leaves them
// guessing. Everyone else's text stays plain chat.

#include <optional>
#include <string>
#include <string_view>

namespace orvinex::group {

// The usage line for a text that starts with a command word and looks meant as that
// command (a member's number or mention after a command that takes one; anything after a
// command word no chat starts with); nullopt otherwise. Call it only for text no command took.
std::optional<std::string> usageFor(std::string_view text);

}  // namespace orvinex::group
