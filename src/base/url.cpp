#include "base/url.hpp"

#include <cctype>

#include "base/strings.hpp"

namespace orvinex {

namespace {

bool isSchemeChar(char c, bool first) {
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
    return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters a path may carry unescaped (RFC 3986 pchar plus '/').
bool isPathChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool validHostChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '[' && c != ']';
}

}  // namespace

std::string Url::hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) h += ":" + port;
    return h;
}

uint16_t Url::portOr(uint16_t fallback) const {
    if (port.empty()) return fallback;
    return static_cast<uint16_t>(std::stoul(port));
}

std::string Url::requestTarget() const {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        bool keptEscape = c == '%' && i + 2 < path.size() && isHexDigit(path[i + 1]) && isHexDigit(path[i + 2]);
        if (isPathChar(c) || keptEscape) {
            out += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    if (out.empty()) out.push_back('/');
    if (hasQuery) out += "?" + query;
    return out;
}

Result<Url> parseUrl(std::string_view text) {
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("缺少协议");
    for (std::size_t i = 0; i < sep; ++i)
        if (!isSchemeChar(text[i], i == 0)) return fail("协议名无效：{}", quoteText(text.substr(0, sep)));
    url.scheme = asciiLower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.hasQuery = true;
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));

    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view portText;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("IPv6 地址缺少右方括号");
        url.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("主机后的内容无效：{}", quoteText(after));
            portText = after.substr(1);
        }
        for (char c : url.host)
            if (!isHexDigit(c) && c != ':' && c != '.') return fail("IPv6 地址无效：{}", quoteText(url.host));
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            if (authority.find(':') != colon) return fail("IPv6 地址须写在方括号内：{}", quoteText(authority));
            portText = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
        for (char c : authority)
            if (!validHostChar(c)) return fail("主机名含非法字符：{}", quoteText(authority));
        url.host = std::string(authority);
    }
    if (!portText.empty()) {
        auto value = parseInt64(portText);
        bool digitsOnly = portText.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digitsOnly || !value || *value < 1 || *value > 65535) return fail("端口无效：{}", quoteText(portText));
        url.port = std::string(portText);
    }
    return url;
}

namespace {
bool endsUrl(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>'; }
}  // namespace

std::string maskUrlSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t mark = text.find("://", pos);
        if (mark == std::string_view::npos) break;
        std::size_t i = mark + 3;
        out.append(text.substr(pos, i - pos));
        std::size_t end = i;
        while (end < text.size() && !endsUrl(text[end])) ++end;
        const std::string_view url = text.substr(i, end - i);
        // Authority: up to the first '/', '?' or '#'; user info is what precedes its last '@'.
        std::size_t authEnd = url.find_first_of("/?#");
        if (authEnd == std::string_view::npos) authEnd = url.size();
        std::size_t at = url.substr(0, authEnd).rfind('@');
        std::size_t k = 0;
        if (at != std::string_view::npos) {
            out += "***@";
            k = at + 1;
        }
        bool inQuery = false;
        bool inValue = false;
        for (; k < url.size(); ++k) {
            const char c = url[k];
            if (c == '#') inQuery = inValue = false;
            else if (c == '?' && !inQuery) inQuery = true;
            else if (inQuery && c == '&') inValue = false;
            else if (inQuery && c == '=' && !inValue) {
                inValue = true;
                out += "=***";
                continue;
            }
            if (!inValue) out += c;
        }
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> findQueryValue(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        std::string_view pair = query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        std::size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace orvinex
