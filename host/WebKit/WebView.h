#pragma once

#include "host/AppKit/NSView.h"

#include <string>
#include <vector>

class WebView;

// A navigation the view is about to make, as its policy delegate sees it.
struct WebNavigationAction {
    enum class Type { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };
    Type type = Type::Other;
    // The URL as the view resolved it ("about:blank" for a string loaded
    // without a base URL).
    std::string url;
    bool mainFrame = true;
};

enum class WebPolicyDecision { Use, Ignore };

// Decides about every navigation of the view: Use loads it, Ignore drops it.
// Not owned by the view.
class WebPolicyDelegate {
public:
    virtual ~WebPolicyDelegate() = default;
    virtual WebPolicyDecision decidePolicyForNavigationAction(WebView* view, const WebNavigationAction& action) = 0;
};

struct WebPreferences {
    bool javaScriptEnabled = true;
    bool plugInsEnabled = true;
};

// One load the view made: its URL, whether in the main frame, and the HTML
// of a string load (empty for a URL, which nothing here fetches).
struct WebLoad {
    std::string url;
    bool mainFrame = true;
    std::string html;
};

// A headless web view. It draws nothing and fetches nothing: it records
// what it loads and asks its policy delegate about every navigation first,
// those a page makes by itself (frames, refreshes) and those of a user who
// clicks one of its links. A loaded page is read with libxml2's HTML parser,
// never on the network, for its links, its frames and refresh, its scripts
// (counted as run only while scripts are enabled) and its plug-ins (counted
// as started only while plug-ins are enabled). Main thread only.
class WebView : public NSView {
public:
    using NSView::NSView;

    WebPreferences& preferences() { return m_preferences; }
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws) { m_drawsBackground = draws; }
    WebPolicyDelegate* policyDelegate() const { return m_policyDelegate; }
    void setPolicyDelegate(WebPolicyDelegate* delegate) { m_policyDelegate = delegate; }

    // Loads the HTML into the main frame; without a base URL the page is
    // "about:blank". Answers whether the delegate let it load.
    bool loadHTMLString(const std::string& html, const std::string& baseURL = std::string());

    // The main frame's page: its URL and the HTML it was loaded from.
    const std::string& mainFrameURL() const { return m_mainFrameURL; }
    const std::string& mainFrameHTML() const { return m_mainFrameHTML; }
    // The link targets of the page, resolved, in document order.
    const std::vector<std::string>& links() const { return m_links; }

    // A user's click on a link of the page (its target as links() gives it):
    // false when the page has no such link or the delegate ignored it.
    bool clickLink(const std::string& url);

    // Every load, every navigation the delegate ignored, in order.
    const std::vector<WebLoad>& loads() const { return m_loads; }
    const std::vector<WebNavigationAction>& ignoredNavigations() const { return m_ignored; }
    int scriptsRun() const { return m_scriptsRun; }
    int plugInsStarted() const { return m_plugInsStarted; }

    // Pages larger than this are not parsed for what they contain.
    static constexpr size_t kMaximumParsedLength = size_t(16) << 20;

private:
    bool decide(const WebNavigationAction& action);
    void navigate(const WebNavigationAction& action);
    void readPage();

    WebPreferences m_preferences;
    bool m_drawsBackground = true;
    WebPolicyDelegate* m_policyDelegate = nullptr;
    std::string m_mainFrameURL;
    std::string m_mainFrameHTML;
    std::vector<std::string> m_links;
    std::vector<WebLoad> m_loads;
    std::vector<WebNavigationAction> m_ignored;
    int m_scriptsRun = 0;
    int m_plugInsStarted = 0;
};
