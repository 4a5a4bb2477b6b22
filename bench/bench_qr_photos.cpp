// The QR check on a set of photographs: bench/data/qr_photos/ holds pictures made by
// make_qr_photos.sh (codes rendered, then rotated, blurred, warped, inverted, shrunk into big
// noisy pictures, photographed at an angle; and pictures without a code). Prints, for the
// pictures with a code ("code_*"), how many the check finds, and for those without
// ("none_*"), how many it wrongly finds, with the time per picture; not a Google Benchmark.
//
//   bench_qr_photos                 the table
//   bench_qr_photos --codes DIR     writes the plain codes the script starts from

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "moderation/qr_scan.hpp"
#include "support/images.hpp"

namespace fs = std::filesystem;
using namespace orvinex;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int writeCodes(const fs::path& dir) {
    fs::create_directories(dir);
    const char* texts[] = {"https://qm.qq.com/q/AdGroup01", "加群领红包 123456789", "https://u.wechat.com/MAbcdEfgh",
                           "WIFI:S:Cafe;T:WPA;P:12345678;;", "https://example.com/p?id=20270101&ref=chat",
                           "二维码 扫码进群 领取福利 QQ群 987654321"};
    for (int i = 0; i < 6; ++i)
        for (int module : {4, 8}) {
            std::ofstream out(dir / fmt::format("qr{}_{}.png", i, module), std::ios::binary);
            out << test::encodePng(test::qrCode(texts[i], module));
        }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--codes") return writeCodes(argv[2]);
    const fs::path dir = fs::path(__FILE__).parent_path() / "data" / "qr_photos";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int codes = 0, found = 0, none = 0, wrong = 0;
    double totalMs = 0, maxMs = 0;
    std::vector<std::string> missed;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        const bool hasCode = name.starts_with("code_");
        const std::string bytes = readAll(f);
        auto t0 = std::chrono::steady_clock::now();
        const bool hit = moderation::ScanQR(bytes);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        totalMs += ms;
        maxMs = std::max(maxMs, ms);
        if (hasCode) {
            ++codes;
            if (hit) ++found;
            else missed.push_back(name);
        } else {
            ++none;
            if (hit) ++wrong;
        }
    }
    if (files.empty()) {
        fmt::print(stderr, "no pictures in {}\n", dir.string());
        return 1;
    }
    fmt::print("with a code: {}/{} found ({:.1f} %)\n", found, codes, 100.0 * found / std::max(codes, 1));
    fmt::print("without a code: {}/{} wrongly found\n", wrong, none);
    fmt::print("time per picture: mean {:.1f} ms, max {:.1f} ms ({} pictures)\n", totalMs / files.size(), maxMs,
               files.size());
    for (const auto& m : missed) fmt::print("  missed {}\n", m);
}
