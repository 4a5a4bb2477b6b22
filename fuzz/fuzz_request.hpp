#pragma once
// A fuzzer's bytes as one parsed HTTP request: the first line "METHOD target", header lines
// "name: value" up to an empty line, the rest the body. Any bytes make some request.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace orvinex::fuzz {

inline platform::ServerRequest requestOf(std::string_view in) {
    platform::ServerRequest req;
    auto line = [&in]() {
        std::size_t end = in.find('\n');
        std::string_view l = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    };
    std::string_view first = line();
    std::size_t space = first.find(' ');
    req.method = std::string(first.substr(0, space));
    req.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    while (!in.empty()) {
        std::string_view h = line();
        if (h.empty()) break;
        std::size_t colon = h.find(':');
        std::string name(h.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers[name] = std::string(value);
    }
    req.body = std::string(in);
    req.remote = "192.0.2.1";
    return req;
}

}  // namespace orvinex::fuzz
