#include "update/self_update.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <vector>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"

namespace orvinex::update {

using core::logErr;
using core::logLine;

namespace {

std::vector<int64_t> versionParts(std::string_view v) {
    v = trimView(v);
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::vector<int64_t> parts;
    while (true) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        parts.push_back(ec == std::errc() && end == part.data() + part.size() ? n : 0);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

std::string lowerHex(std::string_view s) {
    std::string out(trimView(s));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string cut12(const std::string& s) { return countCodePoints(s) > 12 ? s.substr(0, 12) + "…" : s; }

bool isHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

int compareVer(std::string_view a, std::string_view b) {
    const auto pa = versionParts(a), pb = versionParts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

std::string exeName(const fs::path& exe) {
    std::string name = exe.filename().string();
    return name.empty() ? "orvinex" : name;
}

Result<UpdFile> fetchManifestEntry(const std::string& base, bool allowHttp, const std::string& name,
                                   const UpdateLimits& limits) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    platform::HttpRequest req;
    req.url = url + "/update/manifest.json";
    req.timeout = limits.manifestTimeout;
    req.maxBytes = limits.manifestMaxBytes;
    req.httpsOnly = !allowHttp;
    auto r = platform::httpRequest(req);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail("HTTP {}", r->status);
    if (r->truncated) return fail("清单过大（超过 {} 字节）", limits.manifestMaxBytes);
    auto j = parseJson(r->body);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return fail("清单格式错误");
    auto files = j->find("files");
    if (files == j->end() || !(files->is_array() || files->is_null())) return fail("清单格式错误：files 不是数组");
    if (files->is_null()) return fail("清单中没有 {} 的条目", name);
    for (const auto& f : *files) {
        if (!f.is_object()) return fail("清单格式错误：条目不是对象");
        UpdFile u;
        if (!readField(f, "name", u.name) || !readField(f, "ver", u.ver) || !readField(f, "url", u.url) ||
            !readField(f, "sha256", u.sha256))
            return fail("清单格式错误：条目字段类型不对");
        if (u.name == name) return u;
    }
    return fail("清单中没有 {} 的条目", name);
}

Result<> downloadUpdate(const std::string& url, const fs::path& target, const std::string& sha256, bool allowHttp,
                        const UpdateLimits& limits, const std::function<bool()>& keepGoing) {
    const std::string want = lowerHex(sha256);
    if (want.empty()) return fail("清单未提供 SHA256 校验值，拒绝下载");
    if (!isHex64(want)) return fail("清单中的 SHA256 校验值无效");

    const fs::path part = fs::path(target.string() + ".part");
    std::error_code ec;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("创建临时文件失败: {}", part.string());
    auto discard = [&] {
        out.close();
        fs::remove(part, ec);
    };

    platform::Sha256 hash;
    std::uint64_t got = 0;
    std::string failure;
    platform::HttpRequest req;
    req.url = url;
    req.timeout = limits.downloadTimeout;
    req.httpsOnly = !allowHttp;
    long status = 0;
    auto r = platform::httpStream(req, [&](std::string_view piece) {
        if (keepGoing && !keepGoing()) {
            failure = "下载被中止";
            return false;
        }
        got += piece.size();
        if (got > limits.downloadMaxBytes) {
            failure = fmt::format("文件过大（超过 {} 字节）", limits.downloadMaxBytes);
            return false;
        }
        // Pieces arrive in at most 256 KiB from the client; each is written and hashed.
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) {
            failure = "写入临时文件失败";
            return false;
        }
        hash.update(piece);
        return true;
    });
    if (!r) {
        discard();
        return std::unexpected(r.error());
    }
    status = r->status;
    if (!failure.empty()) {
        discard();
        return fail("{}", failure);
    }
    if (status != 200) {
        discard();
        return fail("HTTP {}", status);
    }
    out.close();
    if (!out) {
        fs::remove(part, ec);
        return fail("写入临时文件失败");
    }
    const std::string actual = hash.hexDigest();
    if (actual != want) {
        fs::remove(part, ec);
        return fail("SHA256 校验不符（期望 {} 实得 {}）", cut12(want), cut12(actual));
    }
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        return fail("重命名下载文件失败: {}", ec.message());
    }
    return {};
}

void SelfUpdate::wire(group::Registry& reg) {
    reg.claim(reg.services.selfUpdate, name(), [this](const onebot::Event& e) { runSelfUpdate(e); });
}

void SelfUpdate::runSelfUpdate(const onebot::Event& e) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) {
        eng_.reply(e, "更新正在进行中，请勿重复发送");
        return;
    }
    struct Clear {
        std::atomic<bool>& flag;
        bool keep = false;
        ~Clear() {
            if (!keep) flag = false;
        }
    } clear{running_};

    const auto cfg = eng_.config().get();
    const std::string base = trim(cfg->update_base);
    if (base.empty()) {
        eng_.reply(e, "检查更新失败：未配置更新服务器（config.json 的 update_base）");
        return;
    }
    const std::string exe = exeName(host_.exe);
    auto entry = fetchManifestEntry(base, cfg->update_allow_http, exe, host_.limits);
    if (!entry) {
        eng_.reply(e, "检查更新失败：" + entry.error().message());
        return;
    }
    const std::string current(kVersion);
    const int order = compareVer(current, entry->ver);
    if (order == 0) {
        eng_.reply(e, "当前已是最新版本 " + current);
        return;
    }
    if (order > 0) {
        eng_.reply(e, "本地版本 " + current + " 高于服务器 " + entry->ver + "，无需更新");
        return;
    }
    eng_.reply(e, "发现新版本 " + entry->ver + "（当前 " + current + "）\n正在下载，请稍候…");

    const fs::path target = fs::path(host_.exe.string() + ".new");
    auto downloaded = downloadUpdate(entry->url, target, entry->sha256, cfg->update_allow_http, host_.limits,
                                     [this] { return !stopping_.load(); });
    if (!downloaded) {
        logErr("[更新]", "下载失败: {}", downloaded.error());
        eng_.reply(e, "下载失败：" + downloaded.error().message());
        return;
    }
    logLine("[指令]", "在线更新 {} → {} 下载校验完成", current, entry->ver);
    // The last words before the restart are waited for, so they leave before the link closes.
    auto sent = eng_.sendGroupWait(e.group_id, {onebot::replySeg(e.message_id),
                                                onebot::textSeg("下载完成（SHA256 校验通过）\n正在重启更新，约 10 秒后自动恢复…")});
    if (!sent) logErr("[更新]", "发送重启通知失败: {}", sent.error());
    if (host_.flushAllStores) host_.flushAllStores();
    if (!host_.handOver) {
        eng_.reply(e, "启动更新器失败：本程序不支持自动替换，新版本已下载为 " + target.filename().string() + "，可手动替换");
        return;
    }
    clear.keep = true;  // the program ends here; no second update may start meanwhile
    host_.handOver(target);
}

}  // namespace orvinex::update
