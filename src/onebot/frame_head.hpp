#pragma once
// The head of a frame from the OneBot implementation: its top-level "echo", "post_type"
// and "self_id", read on the I/O thread without building a document, for every frame that
// may answer a call (one that holds the bytes "echo").
// The scan walks the frame once and skips nested values by their brackets; it does not
// validate the rest of the frame (whoever handles the frame parses it fully and drops it
// when it is not JSON).

#include <cstdint>
#include <string>
#include <string_view>

namespace orvinex::onebot {

struct FrameHead {
    bool echoSeen = false;
    // The echo as text: a string's value, a scalar's JSON text, or a placeholder that
    // matches no call for an object or array.
    std::string echoKey;
    bool postTypeSeen = false;
    std::string postType;
    int64_t selfId = 0;
    // False when the frame is not an object, or "post_type" is not a string or null, or
    // "self_id" is not an integer or null.
    bool valid = true;
};

// False when the frame is not a JSON object as far as the scan can tell.
bool scanFrameHead(std::string_view frame, FrameHead& head);

// Whether the frame holds the bytes "echo" or "meta_event", quotes included: only such a
// frame can answer a call or be a heartbeat (in a string, a quote would be escaped).
bool mayAnswerOrBeat(std::string_view frame);

}  // namespace orvinex::onebot
