#include "engage/music_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/brand.hpp"
#include "core/log.hpp"
#include "platform/http_client.hpp"

namespace orvinex::engage {

using core::logLine;

namespace {

constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// Keys written first, in this order.
constexpr std::string_view kArkKeys[] = {"app",        "desc",          "view",          "ver",
                                         "prompt",     "appID",         "sourceName",    "actionData",
                                         "androidActionData", "iosActionData", "sourceUrl", "extra",
                                         "meta",       "config"};

// A number in plain decimal form: whole numbers as digits, others as the shortest form that
// reads back the same.
std::string plainNumber(const Json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    const double d = v.get<double>();
    if (!std::isfinite(d)) return "0";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", d);
    return std::string(buf, r.ptr);
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string trimBase(std::string_view url) {
    std::string base = trim(url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string musicFlexStr(const Json* v) {
    if (!v || v->is_null()) return "";
    if (v->is_number()) return plainNumber(*v);
    if (v->is_string()) return trim(v->get<std::string>());
    return trim(compact(*v));
}

int64_t musicFlexInt(const Json* v) {
    // Out of range (or not a number) reads as absent rather than overflowing.
    return v ? lenientInt64(*v, Fraction::Truncate).value_or(0) : 0;
}

std::string arkJSONEscape(const Json& v) {
    std::string s = compact(v);
    s = replaceAll(s, ";", "\\u003B");
    return replaceAll(s, "=", "\\u003D");
}

std::string arkEscape(const Json* v) {
    if (!v || v->is_null()) return "";
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_number()) return plainNumber(*v);
    if (v->is_object() || v->is_array()) return arkJSONEscape(*v);
    std::string s = v->is_string() ? v->get<std::string>() : compact(*v);
    s = replaceAll(s, ";", "；");
    return replaceAll(s, "=", "＝");
}

std::string dictToArk(const Json& obj) {
    if (!obj.is_object() || obj.empty()) return "";
    std::vector<std::string> parts;
    for (auto key : kArkKeys)
        if (const Json* v = member(obj, key)) parts.push_back(std::string(key) + "=" + arkEscape(v));
    for (const auto& [key, value] : obj.items()) {  // a Json object iterates in key order
        if (std::find(std::begin(kArkKeys), std::end(kArkKeys), key) != std::end(kArkKeys)) continue;
        parts.push_back(key + "=" + arkEscape(&value));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ';';
        out += parts[i];
    }
    return out;
}

std::string musicSignText(const core::Config& cfg) {
    std::string sign = trim(cfg.music_sign);
    if (!sign.empty()) return sign;
    return core::brandWord(cfg) + "·" + core::botName(cfg) + "群管";
}

void applySourceText(Json& card, const std::string& source) {
    if (source.empty() || !card.is_object()) return;
    card["sourceName"] = source;
    auto meta = card.find("meta");
    if (meta == card.end() || !meta->is_object()) return;
    auto music = meta->find("music");
    if (music == meta->end() || !music->is_object()) return;
    (*music)["tag"] = source;
    (*music)["source"] = source;
}

std::string queryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else percent(out, c);
    }
    return out;
}

std::string pathEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
            out += static_cast<char>(c);
        else percent(out, c);
    }
    return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> query) {
    std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : query) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

Result<Json> MusicApi::musicAPIGet(const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> query) const {
    const auto cfg = config_();
    const std::string base = trimBase(cfg->music_api_url);
    if (base.empty()) return fail("未配置点歌API地址");
    std::string url = base + path;
    if (!query.empty()) url += "?" + encodeQuery(std::move(query));
    auto resp = platform::httpGet(url, timeout_, kMaxBody, {{"X-API-Token", cfg->music_api_token}});
    if (!resp) return fail("无法连接点歌API服务");
    auto doc = parseJson(trim(resp->body));
    if (!doc || !doc->is_object()) return fail("点歌API响应异常");
    const Json* code = member(*doc, "code");
    std::optional<int64_t> c = code ? jsonInt64(*code) : std::nullopt;
    if (!c) return fail("点歌API响应异常");
    if (*c == 200) {
        const Json* data = member(*doc, "data");
        return data ? *data : Json();
    }
    const Json* message = member(*doc, "message");
    if (message && message->is_string() && !message->get<std::string>().empty())
        return std::unexpected(Error(message->get<std::string>()));
    return fail("点歌API返回错误码 {}", *c);
}

Result<std::vector<MusicSong>> MusicApi::musicAPISearch(const std::string& keyword, int n) const {
    auto data = musicAPIGet("/search", {{"keyword", keyword}, {"num", std::to_string(n)}, {"bot_format", "true"}});
    if (!data) return std::unexpected(data.error());
    const Json* list = member(*data, "list");
    if (!list || !list->is_array()) return fail("解析搜索结果失败");
    std::vector<MusicSong> out;
    for (const auto& item : *list) {
        if (!item.is_object()) continue;
        MusicSong s;
        s.Mid = musicFlexStr(member(item, "id"));
        if (s.Mid.empty()) s.Mid = musicFlexStr(member(item, "mid"));
        if (s.Mid.empty()) continue;
        s.SongID = musicFlexInt(member(item, "songid"));
        s.Name = musicFlexStr(member(item, "name"));
        s.Artist = musicFlexStr(member(item, "artist"));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::string> MusicApi::musicAPILyric(const MusicSong& song) const {
    auto data = musicAPIGet("/song/" + pathEscape(song.Mid) + "/lyric", {{"trans", "false"}, {"bot_format", "false"}});
    if (!data) return std::unexpected(data.error());
    const Json* lyric = member(*data, "lyric");
    if (!lyric || !lyric->is_string()) return std::string();
    return lyric->get<std::string>();
}

Result<> MusicApi::sendArk(int64_t group, const std::string& ark) const {
    onebot::Segment seg{"json", onebot::SegmentData{{"data", ark}}};
    auto sent = send_(group, {seg});
    if (!sent) return std::unexpected(sent.error());
    return {};
}

bool MusicApi::musicSignAPICard(int64_t group, const MusicSong& song) const {
    const auto cfg = config_();
    const std::string base = trimBase(cfg->music_sign_url);
    if (base.empty()) return false;
    const std::string url = base + (base.find('?') == std::string::npos ? "?" : "&") + "id=" + queryEscape(song.Mid) +
                            "&format=json";
    auto resp = platform::httpGet(url, timeout_, kMaxBody);
    if (!resp) {
        logLine("[点歌]", "签名服务不可用({})，回退本地拼装", resp.error());
        return false;
    }
    if (resp->status != 200 || resp->truncated) return false;
    const std::string body = trim(resp->body);
    if (auto doc = parseJson(body); doc && doc->is_object()) {
        if (doc->empty() || doc->contains("error")) return false;
        applySourceText(*doc, musicSignText(*cfg));
        const std::string ark = dictToArk(*doc);
        return !ark.empty() && sendArk(group, ark).has_value();
    } else if (doc) {
        return false;  // JSON, but not a card object
    }
    if (body.starts_with("app=") || body.find(";view=") != std::string::npos) return sendArk(group, body).has_value();
    return false;
}

Result<> MusicApi::musicAPISendCard(int64_t group, const MusicSong& song) const {
    if (musicSignAPICard(group, song)) return {};
    const std::string cardPath = "/song/" + pathEscape(song.Mid) + "/card";
    if (auto card = musicAPIGet(cardPath, {{"card_format", "json"}, {"quality", "standard"}});
        card && card->is_object() && !card->empty()) {
        Json obj = *card;
        applySourceText(obj, musicSignText(*config_()));
        if (const std::string ark = dictToArk(obj); !ark.empty() && sendArk(group, ark)) return {};
    }
    if (song.SongID > 0) {
        onebot::Segment seg{"music", onebot::SegmentData{{"type", "qq"}, {"id", std::to_string(song.SongID)}}};
        if (send_(group, {seg})) return {};
    }
    if (auto card = musicAPIGet(cardPath, {{"card_format", "text"}, {"quality", "standard"}})) {
        const Json* text = member(*card, "text");
        if (text && text->is_string() && !trim(text->get<std::string>()).empty()) {
            // A text card that could not be sent is a failure, not a success.
            auto sent = send_(group, {onebot::textSeg(text->get<std::string>())});
            if (!sent) return std::unexpected(sent.error());
            return {};
        }
    }
    return fail("《{}》暂时无法播放", song.Name);
}

}  // namespace orvinex::engage
