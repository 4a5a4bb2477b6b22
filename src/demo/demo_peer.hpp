#pragma once
// The demo's OneBot v11 peer: a WebSocket server on 127.0.0.1 and a free port, with a
// token of its own, that serves a DemoGroup. The engine connects to it like to NapCat:
// each request frame is answered from the group model, and what happens in the group is
// pushed as events. The same port stands in for the QQ avatar service. No Beast or Asio type leaks out of this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "demo/demo_group.hpp"

namespace orvinex::demo {

class DemoPeer {
public:
    // `show` receives each line the operator should read (from the peer's thread).
    DemoPeer(DemoGroup& group, std::function<void(const std::string&)> show);
    ~DemoPeer();
    DemoPeer(const DemoPeer&) = delete;
    DemoPeer& operator=(const DemoPeer&) = delete;

    // Opens the listener on 127.0.0.1 and a free port, with a fresh random token.
    Result<> start();
    // Closes every connection and the listener, and ends the thread. Idempotent.
    void stop();

    // "ws://127.0.0.1:<port>/", and the token a client must send.
    std::string url() const;
    // "http://127.0.0.1:<port>": the same port answers avatar requests ("/g?b=qq&nk=…").
    std::string avatarBase() const;
    const std::string& token() const { return token_; }

    // Sends an event to every open connection; how many it went to.
    std::size_t push(const Json& event);
    // Waits until a client is connected and has asked who it is (get_login_info).
    bool waitReady(std::chrono::milliseconds timeout) const;
    // Waits until nothing was pushed or asked for `quiet` (the engine has answered what it
    // was given), at most `bound`.
    void waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) const;

    struct Core;

private:
    DemoGroup& group_;
    std::string token_;
    std::shared_ptr<Core> core_;
};

}  // namespace orvinex::demo
