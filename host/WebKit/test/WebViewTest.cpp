/*
 * Drives the view through its public interface and checks its records. The first test uses a
 * delegate that refuses whatever its table does not list, with scripts and plug-ins off. The
 * second has no delegate and keeps the default preferences, so its counts and resolved links show
 * what an unrestricted page yields.
 */
#include "host/WebKit/WebView.h"

#include <gtest/gtest.h>

namespace {

// Answers from a table of URL prefixes and records every question.
class TablePolicy final : public WebPolicyDelegate {
public:
    WebPolicyDecision decidePolicyForNavigationAction(WebView*, const WebNavigationAction& action) override
    {
        asked.push_back(action);
        // An empty table refuses everything. A URL shorter than the prefix does not match it.
        for (const std::string& prefix : allowed) {
            if (action.url.compare(0, prefix.size(), prefix) == 0)
                return WebPolicyDecision::Use;
        }
        return WebPolicyDecision::Ignore;
    }
    std::vector<std::string> allowed;
    std::vector<WebNavigationAction> asked;
};

// The refresh stands before the frame here, yet the view asks about it last, which the first test
// relies on.
const char* kPage = R"HTML(<html><head><meta http-equiv="refresh" content="0; url='https://next.example/'"></head>
<body><script>document.write('x')</script><embed src="movie.swf">
<a href="https://www.example.com/notes">notes</a> <a href="javascript:alert(1)">run</a> <a href="more.html">more</a>
<iframe src="file:///etc/passwd"></iframe></body></html>)HTML";

}

TEST(WebViewTest, AsksTheDelegateAboutEveryNavigationAndRecordsLoads)
{
    WebView view(NSMakeRect(0, 0, 400, 300));
    TablePolicy policy;
    policy.allowed = { "about:blank" };
    view.setPolicyDelegate(&policy);
    // Set before the load, because scripts and plug-ins are counted while the page is read.
    view.preferences().javaScriptEnabled = false;
    view.preferences().plugInsEnabled = false;

    ASSERT_TRUE(view.loadHTMLString(kPage));
    EXPECT_EQ(view.mainFrameURL(), "about:blank");
    EXPECT_EQ(view.mainFrameHTML(), kPage);
    ASSERT_EQ(view.loads().size(), 1u);
    // The string load, the frame, the refresh; all but the first refused.
    ASSERT_EQ(policy.asked.size(), 3u);
    EXPECT_EQ(policy.asked[1].url, "file:///etc/passwd");
    EXPECT_FALSE(policy.asked[1].mainFrame);
    EXPECT_EQ(policy.asked[2].url, "https://next.example/");
    EXPECT_EQ(view.ignoredNavigations().size(), 2u);
    EXPECT_EQ(view.scriptsRun(), 0);
    EXPECT_EQ(view.plugInsStarted(), 0);
    // Without a hierarchical page URL a relative link stays relative.
    EXPECT_EQ(view.links(), (std::vector<std::string> { "https://www.example.com/notes", "javascript:alert(1)", "more.html" }));

    // Clicks: only the page's links, only when the delegate uses them.
    EXPECT_FALSE(view.clickLink("https://elsewhere.example/"));
    // This link is on the page, so the click reaches the delegate, which refuses it; the one
    // before was turned away without a question.
    EXPECT_FALSE(view.clickLink("javascript:alert(1)"));
    EXPECT_EQ(policy.asked.back().type, WebNavigationAction::Type::LinkClicked);
    EXPECT_EQ(view.mainFrameHTML(), kPage);
    policy.allowed.push_back("https://www.example.com/");
    EXPECT_TRUE(view.clickLink("https://www.example.com/notes"));
    EXPECT_EQ(view.mainFrameURL(), "https://www.example.com/notes");
    EXPECT_EQ(view.loads().back().url, "https://www.example.com/notes");
    // The page reached by the click has no HTML to read, so the old links are gone.
    EXPECT_TRUE(view.links().empty());
}

TEST(WebViewTest, ScriptsAndPlugInsRunOnlyWhenEnabledAndLinksResolve)
{
    WebView view;
    EXPECT_TRUE(view.preferences().javaScriptEnabled);
    EXPECT_TRUE(view.drawsBackground());
    // Without a delegate every navigation loads.
    ASSERT_TRUE(view.loadHTMLString("<script>1</script><object data=x></object>"
                                    "<a href='/root'>a</a><a href='same'>b</a><a href='#top'>c</a><a href='//cdn.example/x'>d</a>",
        "https://notes.example/releases/2.0/index.html?lang=en"));
    EXPECT_EQ(view.scriptsRun(), 1);
    EXPECT_EQ(view.plugInsStarted(), 1);
    // One link for each relative form: root path, sibling, fragment and host. None keeps the
    // page's "?lang=en", and the sibling replaces "index.html".
    EXPECT_EQ(view.links(),
        (std::vector<std::string> { "https://notes.example/root", "https://notes.example/releases/2.0/same",
            "https://notes.example/releases/2.0/index.html#top", "https://cdn.example/x" }));
    // A javascript: link runs in the page, which stays.
    ASSERT_TRUE(view.loadHTMLString("<a href='javascript:go()'>go</a>"));
    EXPECT_TRUE(view.clickLink("javascript:go()"));
    // The count carries over from the first page: one script element there and one click here make
    // two.
    EXPECT_EQ(view.scriptsRun(), 2);
    EXPECT_EQ(view.mainFrameURL(), "about:blank");
    // Nesting beyond the walk's depth neither crashes nor recurses on.
    std::string deep;
    // 5000 levels are far beyond the walk's 256. Only the load's success is checked, not whether
    // the link is found.
    for (int i = 0; i < 5000; ++i)
        deep += "<div>";
    ASSERT_TRUE(view.loadHTMLString(deep + "<a href='https://deep.example/'>x</a>"));
}
