#include "app/accounts.hpp"

#include <algorithm>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/config.hpp"
#include "platform/files.hpp"

namespace orvinex::app {

namespace fs = std::filesystem;

Account* AccountsList::find(std::string_view name) {
    for (auto& a : accounts)
        if (a.name == name) return &a;
    return nullptr;
}

const Account* AccountsList::find(std::string_view name) const {
    for (const auto& a : accounts)
        if (a.name == name) return &a;
    return nullptr;
}

OrderedJson toJson(const AccountsList& list) {
    OrderedJson accounts = OrderedJson::array();
    for (const auto& a : list.accounts) {
        OrderedJson j{{"name", a.name}, {"ws_url", a.ws_url}, {"token", a.access_token}};
        if (!a.ws_listen.empty()) j["ws_listen"] = a.ws_listen;
        j["masters"] = a.masters;
        j["web_port"] = a.web_port;
        j["web_pass"] = a.web_pass;
        accounts.push_back(std::move(j));
    }
    return OrderedJson{{"accounts", std::move(accounts)}, {"active", list.active}};
}

namespace {
Result<Account> accountFromJson(const Json& j) {
    if (!j.is_object()) return fail("json: cannot unmarshal {} into Account", j.type_name());
    Account a;
    a.ws_url.clear();  // a missing address stays empty, as it always did
    ORVINEX_READ(j, a, name);
    ORVINEX_READ(j, a, ws_url);
    if (auto r = readField(j, "token", a.access_token); !r) return std::unexpected(r.error());
    ORVINEX_READ(j, a, ws_listen);
    ORVINEX_READ(j, a, masters);
    ORVINEX_READ(j, a, web_port);
    ORVINEX_READ(j, a, web_pass);
    return a;
}

}  // namespace

Result<AccountsList> accountsFromJson(const Json& j) {
    if (!j.is_object()) return fail("json: cannot unmarshal {} into accountsList", j.type_name());
    AccountsList list;
    ORVINEX_READ(j, list, active);
    if (auto it = j.find("accounts"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return fail("json: cannot unmarshal {} into field accounts", it->type_name());
        for (const auto& item : *it) {
            auto a = accountFromJson(item);
            if (!a) return std::unexpected(a.error());
            list.accounts.push_back(std::move(*a));
        }
    }
    return list;
}

OrderedJson toJson(const AccountDTO& d) {
    OrderedJson j{{"orig", d.orig},         {"name", d.name},         {"ws_url", d.ws_url},
                  {"token", d.token},       {"masters", d.masters},   {"web_port", d.web_port},
                  {"web_pass", d.web_pass}, {"active", d.active}};
    if (!d.bot.empty()) j["bot"] = d.bot;
    return j;
}

AccountDTO accountDtoFromJson(const Json& j) {
    AccountDTO d;
    d.orig = textField(j, "orig");
    d.name = textField(j, "name");
    d.ws_url = textField(j, "ws_url");
    d.token = textField(j, "token");
    d.masters = textField(j, "masters");
    d.web_port = textField(j, "web_port");
    d.web_pass = textField(j, "web_pass");
    return d;
}

AccountDTO dtoOf(const Account& a, bool active) {
    return AccountDTO{"", a.name, a.ws_url, a.access_token, core::joinMasters(a.masters), core::portText(a.web_port),
                      a.web_pass, active, {}};
}

std::string sanitizeAccountName(std::string_view s) {
    std::string cleaned;
    std::string_view t = trimView(s);
    for (std::size_t pos = 0; pos < t.size();) {
        std::size_t at = pos;
        char32_t cp = decodeUtf8(t, pos);
        if (cp < 32) continue;
        switch (cp) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                continue;
            default:
                // Keep the original bytes (invalid UTF-8 becomes U+FFFD).
                if (cp == 0xFFFD && pos - at == 1) appendUtf8(cleaned, cp);
                else cleaned.append(t.substr(at, pos - at));
        }
    }
    std::string out(trimChars(trimView(cleaned), ". "));
    return firstCodePoints(out, 24);
}

std::vector<int64_t> parseMastersField(std::string_view s) {
    std::vector<int64_t> out;
    for (const auto& piece : splitAny(s, {"\t", "\n", " ", ",", ";", "、", "，", "；"})) {
        auto v = parseInt64(trim(piece));
        if (!v || *v <= 0) continue;
        if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
    }
    return out;
}

fs::path accountDir(std::string_view name) { return fs::path(std::string(kAccountsRoot)) / std::string(name); }

fs::path accountDataDir(std::string_view name) { return accountDir(name) / std::string(kGroupDataDir); }

Result<AccountsList> readAccountsFile(const fs::path& file) {
    auto text = platform::readFile(file);
    if (!text) return std::unexpected(text.error());
    auto j = parseJson(*text);
    if (!j) return std::unexpected(j.error());
    return accountsFromJson(*j);
}

Result<> saveAccounts(const fs::path& file, const AccountsList& list) {
    return platform::writeFileAtomic(file, dumpIndented(toJson(list)), platform::kSecretFile);
}

}  // namespace orvinex::app
