#include "onebot/api_frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvinex::onebot {
namespace {

// Only a frame that may answer a call or be a heartbeat is parsed on the I/O thread.
TEST(FrameSorting, OnlyFramesWithAnEchoOrAHeartbeatKeyMayAnswer) {
    const struct {
        std::string frame;
        bool mayAnswer;
    } cases[] = {
        {R"({"status":"ok","retcode":0,"data":null,"echo":"e7"})", true},
        {R"({"echo":1})", true},
        {R"({"post_type":"meta_event","meta_event_type":"heartbeat"})", true},
        {R"({"post_type":"message","raw_message":"hello","message_id":5})", false},
        // In a string the quotes are escaped: not a key.
        {R"({"post_type":"message","raw_message":"say \"echo\" or \"meta_event\""})", false},
        {R"({"echoes":1,"meta_event_type":"x"})", false},
        {R"("echo)", false},
        {"", false},
        {std::string(5000, 'x') + R"("echo")", true},  // found at the very end
        {R"("meta_event")" + std::string(5000, 'x'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(mayAnswerOrBeat(c.frame), c.mayAnswer) << c.frame.substr(0, 80);
}

}  // namespace
}  // namespace orvinex::onebot
