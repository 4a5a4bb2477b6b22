#include "base/json.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace orvinex {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// The library's own tree builder, told to give up at the first container past the depth
// limit: nothing beyond it is built, so a body of a million '[' costs nothing.
template <typename J>
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<J> {
    using Base = nlohmann::detail::json_sax_dom_parser<J>;

public:
    BoundedDomParser(J& root, std::size_t maxDepth) : Base(root, false), maxDepth_(maxDepth) {}

    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        error_ = ex.what();
        return Base::parse_error(position, token, ex);
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ <= maxDepth_) return true;
        error_ = fmt::format("JSON 嵌套超过 {} 层", maxDepth_);
        return false;
    }

    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    std::string error_;
};

template <typename J>
Result<J> parseAs(std::string_view text, std::size_t maxDepth) {
    J root;
    BoundedDomParser<J> sax(root, maxDepth);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()));
    }
    if (!ok) return std::unexpected(Error(sax.error().empty() ? std::string("JSON 解析失败") : sax.error()));
    return root;
}
}  // namespace

std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, kReplace); }
std::string dumpIndented(const OrderedJson& j) { return j.dump(2, ' ', false, kReplace); }
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dumpCompact(const OrderedJson& j) { return j.dump(-1, ' ', false, kReplace); }

Result<Json> parseJson(std::string_view text, std::size_t maxDepth) { return parseAs<Json>(text, maxDepth); }
Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxDepth) {
    return parseAs<OrderedJson>(text, maxDepth);
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at i, or -1 when there is none there.
long escapedUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int d = hexDigit(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

std::string repairJsonText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            utf8proc_int32_t cp = 0;
            const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
            if (n > 0) {
                out.append(s.substr(i, static_cast<std::size_t>(n)));
                i += static_cast<std::size_t>(n);
            } else {
                out.append("\xEF\xBF\xBD");
                ++i;
            }
            continue;
        }
        if (c == '"') inString = !inString;
        if (!inString || c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const long unit = escapedUnit(s, i);
        if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate: the escape as it stands
            const std::size_t len = unit >= 0 ? 6 : std::min<std::size_t>(2, s.size() - i);
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        const long low = unit < 0xDC00 ? escapedUnit(s, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
        } else {
            out.append("\\uFFFD");
            i += 6;
        }
    }
    return out;
}

Result<Json> parsePeerJson(std::string_view text) {
    auto parsed = parseJson(text);
    if (parsed) return parsed;
    auto repaired = parseJson(repairJsonText(text));
    return repaired ? repaired : parsed;
}

}  // namespace orvinex
