#pragma once
// The parts of the engine a feature works with, each no more than it needs: the door every
// action leaves through and what the bot says in a group (the engine is the actor), the group
// store and the clock. A feature that needs nothing else of the engine is given these.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "core/group_store.hpp"
#include "group/act.hpp"
#include "onebot/calls.hpp"
#include "onebot/event.hpp"
#include "platform/clock.hpp"

namespace orvinex::group {

class Actor {
public:
    virtual ~Actor() = default;
    // Takes one action on a group or a member through the pacer and the record of the
    // actions; `done` gets the peer's answer later, never on the caller's thread.
    virtual void act(Act a, onebot::ApiDone done = {}) = 0;
    // Says something in a group (brand words, the official relay, the pacer).
    virtual void sendGroup(int64_t group, onebot::Message segments, std::function<void(Result<int64_t>)> done = {}) = 0;
    // Answers a command by the group's reply mode.
    virtual void reply(const onebot::Event& e, const std::string& text) = 0;
    // Whether the link is up now: an action due while it is down waits for it.
    virtual bool linkUp() const = 0;
};

struct BotParts {
    Actor& actor;
    core::GroupStore& groups;
    const platform::Clock& clock;
};

}  // namespace orvinex::group
