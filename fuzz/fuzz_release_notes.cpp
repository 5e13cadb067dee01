#include "host/WebKit/WebView.h"
#include "platform/mac/UpdaterDialogs/VCocoaUpdaterInfoWindowController.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The release-notes rule: only the window's own page loads; web links are
// handed on; everything else is refused.
class NotesPolicy final : public WebPolicyDelegate {
public:
    WebPolicyDecision decidePolicyForNavigationAction(WebView*, const WebNavigationAction& action) override
    {
        if (action.type == WebNavigationAction::Type::Other && action.mainFrame && action.url == "about:blank" && pending) {
            --pending;
            return WebPolicyDecision::Use;
        }
        if (action.type == WebNavigationAction::Type::LinkClicked
            && VCocoaUpdaterInfoWindowController::isWebPageURL(action.url))
            ++handedOn;
        return WebPolicyDecision::Ignore;
    }
    int pending = 0;
    int handedOn = 0;
};

}

// Release notes of any bytes in a view with scripts and plug-ins off, every
// link clicked: nothing but the notes loads and nothing runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string html(reinterpret_cast<const char*>(data), size);
    WebView view;
    NotesPolicy policy;
    view.setPolicyDelegate(&policy);
    view.preferences().javaScriptEnabled = false;
    view.preferences().plugInsEnabled = false;
    policy.pending = 1;
    if (!view.loadHTMLString(html))
        abort();
    std::vector<std::string> links = view.links();
    for (const std::string& link : links) {
        if (view.clickLink(link))
            abort();
    }
    if (view.loads().size() != 1 || view.scriptsRun() != 0 || view.plugInsStarted() != 0 || view.mainFrameHTML() != html)
        abort();
    return 0;
}
