/*
 * Publishing registers two routes on the HTTP server: a JSON manifest and the file it points to. A
 * flaw alters either the digest written into the manifest or the way the file is answered; the
 * stored bytes stay as given.
 */
#include "support/fake_update.hpp"

#include "platform/crypto.hpp"

namespace orvinex::test {

FakeUpdateServer::FakeUpdateServer() { manifest(R"({"files":[]})"); }

std::string FakeUpdateServer::sha256Hex(std::string_view bytes) {
    platform::Sha256 h;
    h.update(bytes);
    return h.hexDigest();
}

void FakeUpdateServer::manifest(std::string body, int status) {
    http_.route("GET", "/update/manifest.json",
                [body = std::move(body), status](const HttpRequest&) { return HttpResponse::text(body, status, "application/json"); });
}

void FakeUpdateServer::publish(const std::string& name, const std::string& ver, std::string bytes, UpdateFlaw flaw,
                               std::chrono::milliseconds slowBy) {
    const std::string path = "/files/" + name + "-" + ver;
    // The digest has to be taken here, because the bytes are moved into the handler below.
    std::string digest = sha256Hex(bytes);
    if (flaw == UpdateFlaw::WrongDigest) digest = sha256Hex(bytes + "x");
    if (flaw == UpdateFlaw::NoDigest) digest.clear();
    Json entry = {{"name", name}, {"ver", ver}, {"url", base() + path}, {"sha256", digest}};
    // The unrelated entry stands first, so a client must match by name: taking files[0] would give
    // it v9.9.9 of other.exe.
    manifest(Json{{"files", Json::array({Json{{"name", "other.exe"}, {"ver", "v9.9.9"}, {"url", base() + "/x"},
                                              {"sha256", sha256Hex("x")}},
                                         entry})}}
                 .dump());
    http_.route("GET", path, [bytes = std::move(bytes), flaw, slowBy](const HttpRequest&) {
        HttpResponse r = HttpResponse::bytes(bytes, "application/octet-stream");
        if (flaw == UpdateFlaw::Truncated) r.truncate = true;
        if (flaw == UpdateFlaw::Slow) r.delay = slowBy;
        return r;
    });
}

}  // namespace orvinex::test
