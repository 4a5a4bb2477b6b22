#include "demo/demo.hpp"

#include "demo/demo_state.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "core/group_store.hpp"

namespace orvinex::demo {

namespace fs = std::filesystem;

fs::path demoFolder(const fs::path& exeDir) {
    if (exeDir.filename() == kDemoFolder) return exeDir;
    return exeDir / std::string(kDemoFolder);
}

std::string guideText(const fs::path& dir) {
    return fmt::format(
        "—— 雾橙体验群 ——\n"
        "这是本机模拟的 QQ 群「{0}」：你是群主，也是雾橙的主人；群里还有管理员「管理小王」\n"
        "和成员「成员甲」「成员乙」。雾橙用的是真正的引擎，只是连着程序里模拟的 OneBot 服务。\n"
        "直接输入文字并回车，就是你在群里发言；「@名字」会变成艾特（如 禁言@成员乙 10）。\n"
        "先试试这些（一行一条）：\n"
        "  开词汇检测\n"
        "  加模糊词广告\n"
        "  设置词汇处罚撤回禁言\n"
        "  开词汇处罚\n"
        "  /as 成员甲 加我看广告        （成员甲的消息被撤回，成员甲被禁言）\n"
        "  开进群提示\n"
        "  /join 小新                    （雾橙欢迎新成员）\n"
        "  开入群验证码\n"
        "  /join 小美                    （小美要回答验证码：/as 小美 答案）\n"
        "  开入群询问\n"
        "  /request 小红 朋友介绍        （雾橙在群里询问，回 同意1 让她进群）\n"
        "  雾橙菜单                      （全部指令）\n"
        "其他命令：\n"
        "  /as 名字 内容         以群成员的身份发言\n"
        "  /join 名字            新成员进群；/leave 名字 成员退群\n"
        "  /request 名字 附言    有人申请入群\n"
        "  /img [名字] 图片文件  发一张本机图片（试试 开二维码撤回 后发二维码）\n"
        "  /members              列出群成员；/help 再看这份说明\n"
        "  /quit                 退出（Ctrl-D 或 Ctrl-C 也可以）\n"
        "数据保存在 {1}/ 里；雾橙发出的图片保存在 {1}/{2}/，并显示路径。",
        kDemoGroupName, dir.string(), kDemoImages);
}

Demo::Demo(DemoOptions options)
    : opts_(std::move(options)),
      group_(DemoGroupOptions{opts_.dir / std::string(kDemoImages), 10u << 20, opts_.dir / std::string(kDemoStateFile)}),
      peer_(group_, [this](const std::string& line) { show(line); }) {
    if (opts_.output >= 0) {
        auto term = std::make_unique<TerminalLine>(opts_.input, opts_.output, "> ");
        if (term->active()) term_ = std::move(term);
    }
}

Demo::~Demo() { stop(); }

void Demo::show(const std::string& line) const {
    if (term_) term_->print(line);
    else if (opts_.show) opts_.show(line);
}

Result<> Demo::start() { return peer_.start(); }

Result<> Demo::switchGroupOn(core::GroupStore& groups) {
    // A first run also answers a right verification answer, so trying it shows something.
    const bool fresh = groups.find(kDemoGroup) == nullptr;
    auto saved = groups.commit(kDemoGroup, [fresh](core::GroupCfg& c) {
        c.script_on = true;
        if (fresh) c.verify_ok_tip = true;
    });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

void Demo::begin() {
    if (peer_.waitReady(opts_.connectWait))
        show(fmt::format("{} 已连上体验群「{}」（群号 {}）。", kDemoBotName, kDemoGroupName, kDemoGroup));
    else
        show(fmt::format("{} 还没有连上体验群，稍等片刻再输入（详情见 {}/{}）。", kDemoBotName, opts_.dir.string(),
                         kDemoLog));
    for (const auto& line : splitAny(guideText(opts_.dir), {"\n"})) show(line);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
        show(fmt::format("（无法读取输入：{}）", std::strerror(errno)));
        return;
    }
    reader_ = std::thread([this] { readInput(); });
}

void Demo::readInput() {
    std::string pending;
    char chunk[4096];
    bool quit = false;
    while (!quit) {
        pollfd fds[2] = {{opts_.input, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;  // stop(): leave without calling onQuit
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(opts_.input, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!trim(pending).empty()) handleLine(pending);
            break;
        }
        if (term_) {
            bool ended = false;
            for (const auto& line : term_->feed(std::string_view(chunk, static_cast<std::size_t>(n)), ended))
                if (!quit) quit = !handleLine(line);
            if (ended) break;
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            quit = !handleLine(line);
        }
        // A line without an end that keeps growing is cut, never kept without bound.
        if (pending.size() > (1u << 20)) pending.clear();
    }
    // Lines read in one go (a script piped in) get their answers before the program ends.
    peer_.waitQuiet(std::chrono::milliseconds(800), std::chrono::seconds(10));
    if (opts_.onQuit) opts_.onQuit();
}

void Demo::publish(Result<InputOutcome> outcome) {
    if (!outcome) {
        show("（" + outcome.error().message() + "）");
        return;
    }
    for (const auto& line : outcome->lines) show(line);
    for (const auto& event : outcome->events)
        if (peer_.push(event) == 0) show(fmt::format("（{} 没有连上，这条没有送到）", kDemoBotName));
}

bool Demo::handleLine(std::string_view raw) {
    std::string line = validUtf8(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (trim(line).empty()) return true;
    if (!line.starts_with("/")) {
        publish(group_.say(kDemoOwnerName, line));
        return true;
    }
    // "/cmd rest": the command word, then the rest with its first word split off.
    const std::string body = trim(line);
    const auto space = body.find(' ');
    const std::string cmd = body.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : trim(body.substr(space + 1));
    const auto restSpace = rest.find(' ');
    const std::string name = rest.substr(0, restSpace);
    const std::string after = restSpace == std::string::npos ? std::string() : trim(rest.substr(restSpace + 1));

    if (cmd == "/quit" || cmd == "/exit") return false;
    if (cmd == "/help") {
        for (const auto& l : splitAny(guideText(opts_.dir), {"\n"})) show(l);
    } else if (cmd == "/members") {
        std::string list;
        for (const auto& m : group_.members()) {
            const char* role = m.role == "owner" ? "群主" : m.role == "admin" ? "管理员" : "成员";
            list += fmt::format("\n  {}（{}，QQ {}{}）", m.name, role, m.id, m.card.empty() ? "" : "，名片 " + m.card);
        }
        show("群成员：" + list);
    } else if (cmd == "/as") {
        if (name.empty() || after.empty()) show("（用法：/as 名字 内容）");
        else publish(group_.say(name, after));
    } else if (cmd == "/join") {
        publish(group_.join(rest));
    } else if (cmd == "/leave") {
        if (rest.empty()) show("（用法：/leave 名字）");
        else publish(group_.leave(rest));
    } else if (cmd == "/request") {
        if (name.empty()) show("（用法：/request 名字 附言）");
        else publish(group_.request(name, after));
    } else if (cmd == "/img") {
        // "/img FILE" posts as the owner, "/img NAME FILE" as that member.
        if (rest.empty()) show("（用法：/img [名字] 图片文件）");
        else if (!after.empty() && group_.member(name)) publish(group_.postImage(name, fs::path(after)));
        else publish(group_.postImage(kDemoOwnerName, fs::path(rest)));
    } else {
        show(fmt::format("（不认识的命令 {}，输入 /help 查看说明）", cmd));
    }
    return true;
}

void Demo::stop() {
    if (wake_[1] >= 0) {
        const char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    if (reader_.joinable()) reader_.join();
    if (term_) term_->restore();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    peer_.stop();
}

}  // namespace orvinex::demo
