#pragma once
// Which lane of the event queue a frame takes, told on the I/O thread by a look at its bytes
// (no decoding): a message whose sender is a master, or the owner or an admin of the group,
// goes first; everything else waits in the backlog. All messages of such a sender go first,
// not only its commands, so the events of one sender stay in one lane and in their order.

#include <cstdint>
#include <span>
#include <string_view>

#include "onebot/event_queue.hpp"

namespace orvinex::onebot {

// The look reads the first "sender" object of the frame (a peer writes it before the message
// itself; a forwarded message inside holds senders too): its "role", and its "user_id" against
// the masters. A nickname holding a closing brace hides the fields after it (the sender then
// waits in the backlog, every time alike). In a JSON string a quote is escaped, so a text can
// never pose as one of these keys.
Lane eventLane(std::string_view frame, std::span<const int64_t> masters);

}  // namespace orvinex::onebot
