/*
 * Converts the bot records, group states and the whole settings file to JSON and back, and tidies
 * ids, hook paths and hook hosts. serializeOffiFile and parseOffiFile are the outer pair and build
 * on the converters for single records. Reading is all or nothing: the first value of a wrong kind
 * ends the parse with an error, and no partly filled record is returned.
 */
#include "offi/offi_cfg.hpp"

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/log.hpp"

namespace orvinex::offi {

OrderedJson toJson(const OffiCfg& c) {
    OrderedJson j;
    j["app_id"] = c.AppID;
    j["client_secret"] = c.Secret;
    j["token"] = c.Token;
    j["proto"] = c.Proto;
    // Optional fields are left out when empty or zero, while the ones above and "on" are written
    // every time.
    if (!c.Name.empty()) j["name"] = c.Name;
    if (c.HookPort != 0) j["hook_port"] = c.HookPort;
    if (!c.HookPath.empty()) j["hook_path"] = c.HookPath;
    if (!c.HookHost.empty()) j["hook_host"] = c.HookHost;
    j["on"] = c.On;
    return j;
}

Result<OffiCfg> offiCfgFromJson(const Json& j) {
    if (!j.is_object()) return fail("json: cannot unmarshal {} into offiCfg", j.type_name());
    OffiCfg c;
    // Pairs each key with a pointer to its member, so one loop reads all the text fields; the port
    // and the switch have other types and follow separately. A new text field needs an entry here
    // and a line in toJson.
    for (auto [key, field] : {std::pair{"app_id", &c.AppID}, {"client_secret", &c.Secret}, {"token", &c.Token},
                              {"proto", &c.Proto}, {"name", &c.Name}, {"hook_path", &c.HookPath},
                              {"hook_host", &c.HookHost}}) {
        if (auto r = readField(j, key, *field); !r) return std::unexpected(r.error());
    }
    if (auto r = readField(j, "hook_port", c.HookPort); !r) return std::unexpected(r.error());
    if (auto r = readField(j, "on", c.On); !r) return std::unexpected(r.error());
    return c;
}

OrderedJson toJson(const OffiGroupState& g) {
    OrderedJson j;
    j["app_id"] = g.AppID;
    j["on"] = g.On;
    j["mode"] = g.Mode;
    j["top_img"] = g.TopImg;
    j["img_size"] = g.ImgSize;
    j["img_act"] = g.ImgAct;
    // Starts as an object so that a group without ids is written as {} and not as null, which is
    // what a default JSON value would give.
    OrderedJson ids = OrderedJson::object();
    for (const auto& [app, id] : g.OpenIDs) ids[app] = id;
    j["open_ids"] = std::move(ids);
    return j;
}

Result<OffiGroupState> offiGroupStateFromJson(const Json& j) {
    if (!j.is_object()) return fail("json: cannot unmarshal {} into offiGroupState", j.type_name());
    OffiGroupState g;
    for (auto [key, field] : {std::pair{"app_id", &g.AppID}, {"mode", &g.Mode}, {"top_img", &g.TopImg},
                              {"img_size", &g.ImgSize}, {"img_act", &g.ImgAct}}) {
        if (auto r = readField(j, key, *field); !r) return std::unexpected(r.error());
    }
    if (auto r = readField(j, "on", g.On); !r) return std::unexpected(r.error());
    // A missing or null map leaves OpenIDs empty, whereas another kind of value, or an id that is
    // not text, is an error.
    if (auto it = j.find("open_ids"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return fail("json: cannot unmarshal {} into open_ids", it->type_name());
        for (const auto& [app, id] : it->items()) {
            if (!id.is_string()) return fail("json: cannot unmarshal {} into open_ids", id.type_name());
            g.OpenIDs[app] = id.get<std::string>();
        }
    }
    return g;
}

std::string serializeOffiFile(const OffiFile& f) {
    OrderedJson root;
    OrderedJson bots = OrderedJson::array();
    for (const auto& b : f.bots) bots.push_back(toJson(b));
    root["bots"] = std::move(bots);
    OrderedJson binds = OrderedJson::object();
    for (const auto& [group, state] : f.binds) binds[group] = toJson(state);
    root["binds"] = std::move(binds);
    bool anyVeri = false;
    // The section is written only if at least one app has an entry. With A empty and B holding one
    // group, both appear, A as {}; with A alone and empty, "veri" is left out.
    for (const auto& [app, groups] : f.veri) anyVeri = anyVeri || !groups.empty();
    if (anyVeri) {
        OrderedJson veri = OrderedJson::object();
        for (const auto& [app, groups] : f.veri) {
            OrderedJson g = OrderedJson::object();
            for (const auto& [group, id] : groups) g[group] = id;
            veri[app] = std::move(g);
        }
        root["veri"] = std::move(veri);
    }
    return dumpIndented(root);
}

Result<OffiFile> parseOffiFile(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return fail("json: cannot unmarshal {} into offiFile", j.type_name());
    OffiFile f;
    if (auto it = j.find("bots"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return fail("json: cannot unmarshal {} into bots", it->type_name());
        for (const auto& b : *it) {
            auto c = offiCfgFromJson(b);
            if (!c) return std::unexpected(c.error());
            f.bots.push_back(std::move(*c));
        }
    }
    if (auto it = j.find("binds"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return fail("json: cannot unmarshal {} into binds", it->type_name());
        // Set even for an empty object, so a caller can tell "no binds" from a file that lacks the
        // section or holds null. serializeOffiFile writes the section every time, so its own
        // output sets this.
        f.hasBinds = true;
        for (const auto& [group, state] : it->items()) {
            auto g = offiGroupStateFromJson(state);
            if (!g) return std::unexpected(g.error());
            f.binds[group] = std::move(*g);
        }
    }
    if (auto it = j.find("veri"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return fail("json: cannot unmarshal {} into veri", it->type_name());
        for (const auto& [app, groups] : it->items()) {
            if (!groups.is_object()) return fail("json: cannot unmarshal {} into veri", groups.type_name());
            for (const auto& [group, id] : groups.items()) {
                if (!id.is_string()) return fail("json: cannot unmarshal {} into veri", id.type_name());
                // The app's entry is created by its first group, so an app written as {} does not
                // come back after a round trip.
                f.veri[app][group] = id.get<std::string>();
            }
        }
    }
    return f;
}

// Here the name is written even when empty, unlike in the form made from OffiCfg.
OrderedJson toJson(const OffiItem& i) {
    return OrderedJson{{"app_id", i.app_id}, {"name", i.name},   {"proto", i.proto},
                       {"on", i.on},         {"online", i.online}, {"bind_count", i.bind_count}};
}

std::string maskID(std::string_view id) {
    // The length is counted in code points, so four characters of several bytes each still count
    // as four. Ids this short are returned whole; longer ones go through maskTail.
    if (codePoints(id).size() <= 4) return std::string(id);
    return core::maskTail(id);
}

// Blank input gives the default path, and a missing leading slash is added: " hook " becomes
// "/hook", while "/hook" stays as it is.
std::string hookPathOf(std::string_view path) {
    std::string p = trim(path);
    if (p.empty()) return std::string(kDefaultHookPath);
    if (p.front() != '/') p.insert(p.begin(), '/');
    return p;
}

std::string cleanHookHost(std::string_view host) {
    std::string h = trim(host);
    // Removes one leading scheme, 8 or 7 characters long, in lower case only. Trimming has to come
    // first, since a leading blank would hide the prefix.
    if (startsWith(h, "https://")) h.erase(0, 8);
    else if (startsWith(h, "http://")) h.erase(0, 7);
    // Input made up of the scheme alone is empty by now, and back() must not be called on an empty
    // string. One trailing slash is removed, so "host/" becomes "host".
    if (!h.empty() && h.back() == '/') h.pop_back();
    return h;
}

}  // namespace orvinex::offi
