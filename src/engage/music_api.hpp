#pragma once
// The outside music API and the card-signing service as the song requests use them: search,
// card and lyric calls, the ark card string and the card-sending fallbacks. Every call
// blocks its task (never the event worker) for at most the configured time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "onebot/event.hpp"

namespace orvinex::engage {

// One search hit.
struct MusicSong {
    std::string Mid;     // the song's identifier in API paths
    int64_t SongID = 0;  // 0 when absent
    std::string Name;
    std::string Artist;
    bool operator==(const MusicSong&) const = default;
};

// Text of a loosely typed value: whole numbers as digits, other numbers in plain decimal
// form, strings trimmed, absent/null empty, anything else its compact JSON.
std::string musicFlexStr(const Json* v);
// Number of a loosely typed value: numbers truncated (0 when out of range), decimal strings
// parsed (0 when they do not parse or overflow), anything else 0.
int64_t musicFlexInt(const Json* v);

// Ark values: strings with ";" and "=" made full-width, objects and arrays as compact JSON
// with ";" and "=" written as \u003B and \u003D.
std::string arkJSONEscape(const Json& v);
std::string arkEscape(const Json* v);
// key=value pairs joined by ";": the fixed keys first in their order, then the others sorted.
std::string dictToArk(const Json& obj);

// The source text shown on cards: the "music_sign" setting, else brand·name群管.
std::string musicSignText(const core::Config& cfg);
// Sets the source text on a card object (and on meta.music when present).
void applySourceText(Json& card, const std::string& source);

// Form encoding (keys sorted) and the escapes of query values and path segments.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> query);

class MusicApi {
public:
    // Sends a message to a group and waits for the answer.
    using SendFn = std::function<Result<int64_t>(int64_t group, onebot::Message)>;
    using ConfigFn = std::function<std::shared_ptr<const core::Config>()>;

    MusicApi(ConfigFn config, SendFn send, std::chrono::milliseconds timeout = std::chrono::seconds(15))
        : config_(std::move(config)), send_(std::move(send)), timeout_(timeout) {}

    // GET base + path (+ "?" + query) with the token header: the envelope's data, or the
    // failure text for the member.
    Result<Json> musicAPIGet(const std::string& path, std::vector<std::pair<std::string, std::string>> query) const;
    Result<std::vector<MusicSong>> musicAPISearch(const std::string& keyword, int n) const;
    // The lyric text (may be blank).
    Result<std::string> musicAPILyric(const MusicSong& song) const;
    // Sends the song as a card: signed ark card, API ark card, music segment, text card.
    Result<> musicAPISendCard(int64_t group, const MusicSong& song) const;
    // The signing service's card; true when one was sent.
    bool musicSignAPICard(int64_t group, const MusicSong& song) const;

private:
    Result<> sendArk(int64_t group, const std::string& ark) const;

    ConfigFn config_;
    SendFn send_;
    std::chrono::milliseconds timeout_;
};

}  // namespace orvinex::engage
