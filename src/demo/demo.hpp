#pragma once
// The demo: a made-up QQ group served by a OneBot peer inside the program, and a terminal
// conversation with it. Each line the operator types is a group message from the owner;
// lines starting with "/" act as other members or raise group events. What the engine
// does in the group comes back as readable lines.
//
//     Demo demo({.dir = "run-demo", .show = print, .onQuit = raiseSigterm});
//     demo.start();                       // the peer listens on 127.0.0.1
//     ... point the engine's account at demo.url() / demo.token(), connect it ...
//     demo.switchGroupOn(groups);
//     demo.begin();                       // guide printed, standard input read
//     ...
//     demo.stop();

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "demo/demo_group.hpp"
#include "demo/demo_peer.hpp"
#include "demo/terminal_line.hpp"

namespace orvinex::core {
class GroupStore;
}

namespace orvinex::demo {

inline constexpr std::string_view kDemoFolder = "run-demo";
inline constexpr std::string_view kDemoImages = "demo-images";
inline constexpr std::string_view kDemoLog = "demo.log";

// The folder the demo keeps its files in: the executable's folder when that is already
// "run-demo" (make demo runs a copy there), else "run-demo" inside it, so the demo never
// writes over a real account's files.
std::filesystem::path demoFolder(const std::filesystem::path& exeDir);

// The text printed at the start and for /help; `dir` is the folder the demo keeps its files in.
std::string guideText(const std::filesystem::path& dir);

struct DemoOptions {
    std::filesystem::path dir = std::string(kDemoFolder);
    // Where the operator's lines come from.
    int input = 0;
    // The terminal the lines are shown on, when `show` writes to one (-1: none). With both
    // `input` and `output` terminals, the line being typed stays at the bottom (TerminalLine)
    // and shown lines go there instead of to `show`.
    int output = -1;
    // Receives every line the operator should read (from several threads, one line a call).
    std::function<void(const std::string&)> show;
    // Called once when the input ends or the operator types /quit.
    std::function<void()> onQuit;
    // How long begin() waits for the engine to connect before it prints the guide anyway.
    std::chrono::milliseconds connectWait{10'000};
};

class Demo {
public:
    explicit Demo(DemoOptions options);
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Opens the peer.
    Result<> start();
    std::string url() const { return peer_.url(); }
    const std::string& token() const { return peer_.token(); }
    std::string avatarBase() const { return peer_.avatarBase(); }

    // Switches the engine on in the demo group, written to disk at once.
    Result<> switchGroupOn(core::GroupStore& groups);

    // Waits for the engine to connect, prints the guide and starts reading the input.
    void begin();
    // One typed line, as begin()'s reader hands it over; false for /quit.
    bool handleLine(std::string_view line);
    // Stops reading the input and closes the peer. Idempotent.
    void stop();

    DemoGroup& group() { return group_; }

    // Shows a line to the operator (above the line being typed on a terminal). Any thread.
    void show(const std::string& line) const;

private:
    void publish(Result<InputOutcome> outcome);
    void readInput();

    DemoOptions opts_;
    DemoGroup group_;
    DemoPeer peer_;
    std::unique_ptr<TerminalLine> term_;  // set once, in the constructor
    std::thread reader_;
    int wake_[2] = {-1, -1};
};

}  // namespace orvinex::demo
