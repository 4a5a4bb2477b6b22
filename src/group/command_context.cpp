#include "group/command_context.hpp"

#include "group/engine.hpp"

namespace orvinex::group {

void CommandContext::reply(const std::string& t) const { actions.reply(event, t); }

std::function<void(const std::string&)> CommandContext::later() const {
    return [&eng = actions, e = event](const std::string& t) { eng.reply(e, t); };
}

}  // namespace orvinex::group
