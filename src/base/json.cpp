#include "base/json.hpp"

namespace orvinex {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <typename J>
Result<J> parseAs(std::string_view text) {
    try {
        return J::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()));
    }
}
}  // namespace

std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, kReplace); }
std::string dumpIndented(const OrderedJson& j) { return j.dump(2, ' ', false, kReplace); }
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dumpCompact(const OrderedJson& j) { return j.dump(-1, ' ', false, kReplace); }

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

}  // namespace orvinex
