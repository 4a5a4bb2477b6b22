#pragma once
// What a command handler is given: the event, the group's record as it was when the command
// arrived, the command text, the way to act, and the reply by the group's reply mode. A
// handler works through this context; the route tables of command words walk it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "core/group_store.hpp"
#include "group/act.hpp"
#include "onebot/event.hpp"

namespace orvinex::group {

class Engine;

// A command as the reason of the actions it takes: its text, and who gave it (by name).
inline ActReason commandReason(const onebot::Event& e, std::string text) {
    return {.rule = "指令",
            .detail = std::move(text),
            .by = e.user_id,
            .byName = e.sender.card.empty() ? e.sender.nickname : e.sender.card};
}

// One command being handled. It lives for the handler's call only: what outlives it (an
// action's answer) keeps a copy of what it needs, like later() does.
struct CommandContext {
    const onebot::Event& event;
    // The group's record snapshot.
    const core::GroupCfgPtr& group;
    // The command text: trimmed, the persona rule applied.
    std::string_view text;
    // The typed actions and queries, the stores and sending.
    Engine& actions;

    int64_t groupId() const { return event.group_id; }
    // Answers by the group's reply mode: text, quoted text or a card image.
    void reply(const std::string& t) const;
    // The same reply, for an answer that arrives after the handler returned.
    std::function<void(const std::string&)> later() const;
    // The command, as the reason of the actions it takes.
    ActReason why() const { return commandReason(event, std::string(text)); }
};

// How a command word of a route table meets the text.
enum class Match {
    Whole,   // the text is the word
    Prefix,  // the text begins with the word; the rest is the argument
};

// Whether a route table's word meets the text; `arg` gets the rest after a prefix word.
inline bool routeMatches(std::string_view word, Match match, std::string_view text, std::string_view& arg) {
    if (match == Match::Whole) {
        arg = {};
        return text == word;
    }
    if (!startsWith(text, word)) return false;
    arg = text.substr(word.size());
    return true;
}

// One row of a route table: the word, how it matches, and what runs it. `Owner` is the
// feature whose state the commands use; commands that need none use CommandRoute<>.
template <typename Owner = void>
struct CommandRoute {
    std::string_view word;
    Match match;
    bool (*run)(Owner& self, const CommandContext& c, std::string_view arg);
};
template <>
struct CommandRoute<void> {
    std::string_view word;
    Match match;
    bool (*run)(const CommandContext& c, std::string_view arg);
};

// Walks a route table in order; the first row whose word matches decides (consumed or not).
template <typename Owner, std::size_t N>
bool runRoutes(const CommandRoute<Owner> (&routes)[N], Owner& self, const CommandContext& c) {
    std::string_view arg;
    for (const auto& r : routes)
        if (routeMatches(r.word, r.match, c.text, arg)) return r.run(self, c, arg);
    return false;
}
template <std::size_t N>
bool runRoutes(const CommandRoute<> (&routes)[N], const CommandContext& c) {
    std::string_view arg;
    for (const auto& r : routes)
        if (routeMatches(r.word, r.match, c.text, arg)) return r.run(c, arg);
    return false;
}

}  // namespace orvinex::group
