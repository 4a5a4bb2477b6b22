#include "desktop/assets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orvinex::desktop {
namespace {

TEST(DesktopAssets, ServesOnlyTheEmbeddedFilesWithTheirTypes) {
    struct Case {
        std::string path;
        std::string served;  // empty: refused
        std::string mime;
    };
    const std::vector<Case> cases{
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"/assets/main.js", "/assets/main.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
        {"/../CMakeLists.txt", "", ""},
        {"/assets/../index.html", "", ""},
        {"//index.html", "", ""},
        {"/etc/passwd", "", ""},
        {"/assets/", "", ""},
        {"/INDEX.HTML", "", ""},
        {"index.html", "", ""},
        {std::string("/index.html\0x", 13), "", ""},
    };
    for (const auto& c : cases) {
        auto a = findAsset(c.path);
        if (c.served.empty()) {
            EXPECT_FALSE(a) << c.path;
            continue;
        }
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->path, c.served);
        EXPECT_EQ(a->mime, c.mime);
        EXPECT_FALSE(a->data.empty());
    }
}

// Every file the page refers to is embedded, and the script never turns text into markup
// (log lines are members' words).
TEST(DesktopAssets, ThePageIsCompleteAndSetsTextAsText) {
    auto index = findAsset("/index.html");
    ASSERT_TRUE(index);
    const std::string html(index->data);
    const std::regex ref(R"re((?:src|href)="([^"]+)")re");
    int refs = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
        ++refs;
        EXPECT_TRUE(findAsset("/" + (*it)[1].str())) << (*it)[1].str();
    }
    EXPECT_EQ(refs, 6);
    for (const char* name : {"/assets/calls.js", "/assets/main.js", "/assets/groups.js", "/assets/groups_activity.js"}) {
        auto script = findAsset(name);
        ASSERT_TRUE(script) << name;
        for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
            EXPECT_EQ(script->data.find(sink), std::string_view::npos) << name << ": " << sink;
    }
}

}  // namespace
}  // namespace orvinex::desktop
