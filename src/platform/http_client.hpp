#pragma once
// Outbound HTTP(S) requests: one call, one whole answer. Redirects are followed, only
// http and https are spoken, the whole exchange has a deadline and the body a size cap.
// Blocking: call it from a task, never from an I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvinex::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with every method but GET
    // The whole exchange (connecting, redirects, the body) must end within this time.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Body bytes kept at most; the transfer stops once they are in (see `truncated`).
    std::size_t maxBytes = std::size_t{10} << 20;
    bool followRedirects = true;
    // Only https:// addresses, for the request and every redirect.
    bool httpsOnly = false;
};

struct HttpResponse {
    long status = 0;  // of the last answer, after redirects
    std::string body;
    bool truncated = false;  // the body went on past maxBytes and was cut there
    std::string contentType;
};

// Any status is a response; errors are only failures to get one (bad address, refused
// connection, TLS, time-out, a scheme other than http/https).
Result<HttpResponse> httpRequest(const HttpRequest& request);

// The same, handing the body to `take` piece by piece as it arrives instead of keeping it
// (maxBytes does not apply); `take` returning false stops the transfer, which then counts
// as truncated. The answer's body is empty.
Result<HttpResponse> httpStream(const HttpRequest& request, const std::function<bool(std::string_view)>& take);

inline Result<HttpResponse> httpGet(std::string url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = timeout;
    r.maxBytes = maxBytes;
    r.headers = std::move(headers);
    return httpRequest(r);
}

}  // namespace orvinex::platform
