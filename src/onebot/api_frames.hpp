#pragma once
// The frames of API calls as they cross the link: the text of a request, the head of a
// frame that may answer one (or be a heartbeat), and the outcome of an answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::onebot {

// A decoded API response frame.
struct ApiResponse {
    int64_t retcode = 0;
    Json data;
    std::string message;
    std::string wording;
};

// {"action":…,"echo":…,"params":…}, written straight from its parts (the parameters, JSON
// text already, are not copied into a document first).
std::string requestText(std::string_view action, std::string_view echo, std::string_view paramsJson);
// The echo of the nth call: "e" and the number.
std::string echoText(uint64_t n);

// What the I/O thread reads of a frame that may answer a call or be a heartbeat.
struct FrameHead {
    bool echoSeen = false;
    // The echo as text: a string's value, a scalar's JSON text, or a placeholder that
    // matches no call for an object or array.
    std::string echoKey;
    std::string postType;
    int64_t selfId = 0;
};

// The head of a parsed frame, or nothing when it is not an object, or its "post_type" is
// not a string (or null), or its "self_id" not an integer (or null).
std::optional<FrameHead> frameHead(const Json& doc);

// Whether the frame holds the bytes "echo" or "meta_event", quotes included: only such a
// frame can answer a call or be a heartbeat (in a string, a quote would be escaped).
bool mayAnswerOrBeat(std::string_view frame);

// The response fields of an answer (its "data" moved out), or nothing when they are not
// of their types.
std::optional<ApiResponse> responseOf(Json& j);

// The call never got an answer ("尚未连接", "发送失败: …", "响应超时"): trying again may
// succeed, unlike a refusal by the peer ("retcode=…").
bool isTransportError(const Error& e);

// The data of a response, or the failure text of one whose retcode is neither 0 nor 1.
Result<Json> responseOutcome(ApiResponse r);

}  // namespace orvinex::onebot
