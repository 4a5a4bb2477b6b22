#pragma once
// The panel's calls of the operations. One scheme serves every operation by name:
//   POST /api/op/<name>   body: the arguments as a JSON array (empty: none)
//   → {"ok": true, "result": …} or {"ok": false, "message": "…"}
// and the paths of earlier versions stay, each one row translating its request into a
// call and the result into the answer it always gave (/api/state, /api/config,
// /api/accounts, /api/logs, /api/connect, /api/disconnect, /api/test, /api/clearlogs,
// /api/offi, /api/groups/<id>[/stats|/copy|/actions[/<n>/undo]]).

#include <string_view>

#include "core/op_table.hpp"
#include "platform/http_server.hpp"

namespace orvinex::web {

inline constexpr std::string_view kOpPrefix = "/api/op/";

// Whether a path is a call of an operation (by name or by one of the kept paths).
bool isCallPath(std::string_view path);
// Answers a call; the caller has checked the login and the page's request header.
platform::ServerResponse answerCall(const core::OpTable& ops, const platform::ServerRequest& req);

// A JSON answer: one JSON text and a line break, never cached.
platform::ServerResponse jsonAnswer(int status, const OrderedJson& value);
// {"ok": false, "message": message}
platform::ServerResponse jsonRefusal(int status, std::string_view message);

}  // namespace orvinex::web
