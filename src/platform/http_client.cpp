#include "platform/http_client.hpp"

#include <cctype>
#include <functional>
#include <memory>
#include <string_view>
#include <mutex>

#include <curl/curl.h>

namespace orvinex::platform {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hands each piece of the body to the caller's sink; a sink that says no stops the transfer.
struct Sink {
    const std::function<bool(std::string_view)>* take;
    bool stopped = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if ((*sink->take)(std::string_view(data, n))) return n;
    sink->stopped = true;
    return 0;  // stops the transfer
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool hasScheme(std::string_view url, std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
}

bool hasHttpScheme(std::string_view url) { return hasScheme(url, "http://") || hasScheme(url, "https://"); }

}  // namespace

Result<HttpResponse> httpStream(const HttpRequest& request, const std::function<bool(std::string_view)>& take) {
    // curl would guess a scheme for "host/path" and look the name up; such a reference
    // (a bare file name, say) is no address.
    if (!hasHttpScheme(request.url)) return fail("{} {}: 不支持的地址", request.method, request.url);
    if (request.httpsOnly && !hasScheme(request.url, "https://"))
        return fail("{} {}: 只允许 HTTPS 地址", request.method, request.url);
    globalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("HTTP 客户端初始化失败");
    CURL* c = curl.get();

    HttpResponse response;
    Sink sink{&take};
    char errorText[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return fail("HTTP 客户端初始化失败");
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST" || (request.method != "GET" && !request.body.empty())) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "GET" && request.method != "POST")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
        const char* why = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) return fail("{} {}: 请求超时 ({})", request.method, request.url, why);
        return fail("{} {}: {}", request.method, request.url, why);
    }
    response.truncated = sink.stopped;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.contentType = type;
    return response;
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
    std::string body;
    bool truncated = false;
    auto r = httpStream(request, [&](std::string_view piece) {
        const std::size_t room = request.maxBytes - body.size();
        body.append(piece.substr(0, room));
        if (piece.size() <= room) return true;
        truncated = true;
        return false;
    });
    if (!r) return r;
    r->body = std::move(body);
    r->truncated = truncated;
    return r;
}

}  // namespace orvinex::platform
