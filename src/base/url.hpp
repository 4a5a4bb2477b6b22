#pragma once
// Absolute URLs as typed by an operator ("ws://host:port/path?query"): split into their
// parts without resolving or normalising anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvinex {

struct Url {
    std::string scheme;    // lower-cased
    std::string host;      // without the brackets of an IPv6 literal
    std::string port;      // digits as written; empty when the URL names none
    std::string path;      // as written (may be empty)
    std::string query;     // after '?', without it
    bool hasQuery = false;
    std::string fragment;  // after '#', without it

    // The host as it appears in a Host header: brackets for IPv6, the port only when written.
    std::string hostHeader() const;
    // The port as a number: the written one, else the given default.
    uint16_t portOr(uint16_t fallback) const;
    // The path with characters outside the URL grammar percent-encoded; "/" when empty,
    // followed by "?" and the raw query when there is one.
    std::string requestTarget() const;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The user info is dropped.
Result<Url> parseUrl(std::string_view text);

// "%41" and "+" of a form-encoded query part decoded; a "%" not followed by two hex digits stays.
std::string percentDecode(std::string_view s);
// The first value of a parameter in a query (the part after "?"), percent-decoded; nullopt
// when the parameter is absent.
std::optional<std::string> findQueryValue(std::string_view query, std::string_view name);

// A text with every URL in it made fit for a log line: the user info ("user:pass@") becomes
// "***@" and each query value "***" ("?access_token=***"), where tokens are often passed.
std::string maskUrlSecrets(std::string_view text);

}  // namespace orvinex
