#pragma once
// The records of the official-bot relay as offi.json holds them: the configured bots, each
// group's binding, and the file's root record; plus the rows the panels list.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvinex::offi {

inline constexpr std::string_view kOffiFile = "offi.json";
inline constexpr std::string_view kDefaultHookPath = "/qq/event";
inline constexpr int64_t kDefaultHookPort = 9000;

// One configured official bot.
struct OffiCfg {
    std::string AppID;
    std::string Secret;
    std::string Token;
    std::string Proto;  // "ws" or "webhook"
    std::string Name;
    int64_t HookPort = 0;
    std::string HookPath;
    std::string HookHost;
    bool On = false;

    bool isWebhook() const { return Proto == "webhook"; }
};
OrderedJson toJson(const OffiCfg& c);
Result<OffiCfg> offiCfgFromJson(const Json& j);

// One group's binding to the relay.
struct OffiGroupState {
    std::string AppID;
    bool On = false;
    std::string Mode;
    std::string TopImg;
    std::string ImgSize;
    std::string ImgAct;
    std::map<std::string, std::string> OpenIDs;
};
OrderedJson toJson(const OffiGroupState& g);
Result<OffiGroupState> offiGroupStateFromJson(const Json& j);

// AppID → group number → verified group OpenID.
using VeriMap = std::map<std::string, std::map<std::string, std::string>>;

// The root record of offi.json.
struct OffiFile {
    std::vector<OffiCfg> bots;
    std::map<std::string, OffiGroupState> binds;
    bool hasBinds = false;  // the key was present
    VeriMap veri;
};
std::string serializeOffiFile(const OffiFile& f);
Result<OffiFile> parseOffiFile(std::string_view text);

// One row of the bot list for the desktop page and the remote panel.
struct OffiItem {
    std::string app_id;
    std::string name;
    std::string proto;
    bool on = false;
    bool online = false;
    int64_t bind_count = 0;
};
OrderedJson toJson(const OffiItem& i);

// An AppID or OpenID as log lines show it: "*" and its last four characters when longer.
std::string maskID(std::string_view id);
// The receiving path of a webhook bot: trimmed, "/qq/event" when empty, "/" in front.
std::string hookPathOf(std::string_view path);
// A hook centre host as typed: trimmed, one leading scheme and one trailing "/" removed.
std::string cleanHookHost(std::string_view host);

}  // namespace orvinex::offi
