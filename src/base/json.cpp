#include "base/json.hpp"

#include <fmt/format.h>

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

}  // namespace orvinex
