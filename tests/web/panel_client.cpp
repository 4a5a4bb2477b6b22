#include "web/panel_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/web_server.hpp"

namespace orvinex::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A body that does not parse gives a default Json, so a test fails on its comparison and not on an
// exception.
Json PanelReply::json() const {
    auto parsed = parseJson(body);
    return parsed ? *parsed : Json();
}

// The lookup is exact, so the name must be given in lower case. A missing header and an empty one
// both give an empty string.
std::string PanelReply::header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
}

PanelReply PanelClient::request(std::string_view method, std::string_view target, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req;
    req.method_string(std::string(method));
    req.target(std::string(target));
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!cookie.empty()) req.set(http::field::cookie, std::string(web::kSessionCookie) + "=" + cookie);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // Must stay after the defaults above: set replaces a field of the same name, which lets a test
    // send its own Host.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.keep_alive(false);
    req.body() = std::move(body);
    // Computes Content-Length from the body, so it has to follow the move into req.body().
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(socket, buffer, res, ec);
    PanelReply out;
    // A connection closed without a full answer is reported as status 0. Failures to connect or
    // write throw instead.
    if (ec) return out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(field.value());
    }
    out.body = std::move(res.body());
    return out;
}

Json PanelClient::login(std::string_view password) {
    PanelReply r = post("/api/login", Json{{"password", password}});
    std::string setCookie = r.header("set-cookie");
    // Cuts the attributes off first: "cv_session=abc; Path=/" becomes "cv_session=abc", which
    // gives "abc".
    std::string value = web::cookieValue(setCookie.substr(0, setCookie.find(';')), web::kSessionCookie);
    // A refused login leaves an earlier cookie in place.
    if (!value.empty()) cookie = value;
    return r.json();
}

std::string rawExchange(uint16_t port, std::string_view bytes, std::string_view marker) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    boost::system::error_code written;
    net::write(socket, net::buffer(bytes.data(), bytes.size()), written);  // a refused connection may be gone already
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = socket.read_some(net::buffer(buf), ec);
        out.append(buf, n);
        // Searches all the text so far, so a marker split over two reads is still found.
        if (ec || out.find(marker) != std::string::npos) return out;
    }
}

}  // namespace orvinex::test
