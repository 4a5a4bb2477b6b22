#pragma once
// A fake update server: the manifest at /update/manifest.json and the files it names, with
// the flaws an update must survive (a wrong digest, a truncated file, a slow answer, a
// manifest without a digest).
//
//     FakeUpdateServer updates;
//     updates.publish("orvinex", "v2.7.0", "#!/bin/sh\n...");
//     ... config.json: "update_base": updates.base(), "update_allow_http": true ...

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "support/fake_http.hpp"

namespace orvinex::test {

enum class UpdateFlaw { None, WrongDigest, Truncated, Slow, NoDigest };

class FakeUpdateServer {
public:
    FakeUpdateServer();
    std::string base() const { return http_.base(); }
    FakeHttpServer& http() { return http_; }

    // Publishes `bytes` as version `ver` of the executable `name` (one entry; replaces the
    // manifest). The file is served at /files/<name>-<ver>.
    void publish(const std::string& name, const std::string& ver, std::string bytes, UpdateFlaw flaw = UpdateFlaw::None,
                 std::chrono::milliseconds slowBy = std::chrono::seconds(2));
    // Serves this manifest body (and status) as it is.
    void manifest(std::string body, int status = 200);

    static std::string sha256Hex(std::string_view bytes);

private:
    FakeHttpServer http_;
};

}  // namespace orvinex::test
