/*
 * Keeps the view's record of navigations and reads a loaded page for what it contains. A string
 * load, a page's own frames and refresh, and a user's click all ask decide first, and navigate
 * acts only on what decide let through. loadHTMLString stores the URL and HTML before it calls
 * readPage, which parses that HTML and resolves targets against that URL. navigate never calls
 * readPage, so a frame or refresh target is recorded but not read in turn.
 */
#include "host/WebKit/WebView.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace {

// Elements nested deeper than this are not looked into.
constexpr int kMaximumDepth = 256;

// A scheme is a letter followed by letters, digits, '+', '-' or '.', up to the first colon.
// "a/b:c" fails at the slash and so counts as relative, while "javascript:go()" passes.
bool hasScheme(const std::string& url)
{
    size_t colon = url.find(':');
    // The cast is needed because isalpha is undefined for a negative char, which a UTF-8 byte can
    // be.
    if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(url[0])))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string trimmed(const std::string& text)
{
    size_t start = 0;
    size_t end = text.size();
    while (start < end && isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

// A link target against the page's URL: one with a scheme stands as it is;
// a relative one is joined to a hierarchical page URL and stays relative
// on a page without one ("about:blank").
std::string resolve(const std::string& target, const std::string& page)
{
    std::string url = trimmed(target);
    size_t authority = page.find("://");
    if (hasScheme(url) || authority == std::string::npos)
        return url;
    std::string scheme = page.substr(0, authority);
    // The search starts after "://" so that its slashes do not end the origin. When the page has
    // no path, pathStart is npos and the origin is the whole URL.
    size_t pathStart = page.find_first_of("/?#", authority + 3);
    std::string origin = page.substr(0, pathStart);
    // Tested before the single slash, which would also match "//cdn.example/x" and put it under
    // the page's host.
    if (url.compare(0, 2, "//") == 0)
        return scheme + ":" + url;
    if (!url.empty() && url[0] == '/')
        return origin + url;
    std::string path = pathStart == std::string::npos ? "/" : page.substr(pathStart);
    size_t cut = path.find_first_of("?#");
    if (!url.empty() && url[0] == '#')
        return origin + (cut == std::string::npos ? path : path.substr(0, cut)) + url;
    // The query goes first, as a slash inside it would be taken for a directory.
    // "/releases/2.0/index.html?lang=en" becomes "/releases/2.0/index.html", then
    // "/releases/2.0/".
    if (cut != std::string::npos)
        path.resize(cut);
    path.resize(path.rfind('/') + 1);
    return origin + path + url;
}

// xmlGetProp hands back a copy that the caller must free. A missing attribute and an empty one
// both give an empty string.
std::string attribute(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value)
        return std::string();
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// What one walk collects. Targets stay as the page wrote them until readPage resolves them.
struct PageContents {
    std::vector<std::string> links;
    std::vector<std::string> frames;
    std::string refresh;
    int scripts = 0;
    int plugIns = 0;
};

// The URL of a refresh's content ("5; url=next.html"), or empty.
std::string refreshTarget(const std::string& content)
{
    // A content with a delay alone, such as "5", has no separator and gives no target, so no
    // navigation follows.
    size_t separator = content.find_first_of(";,");
    if (separator == std::string::npos)
        return std::string();
    std::string rest = trimmed(content.substr(separator + 1));
    if (rest.size() >= 4 && strncasecmp(rest.c_str(), "url=", 4) == 0)
        rest = trimmed(rest.substr(4));
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front())
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

// Siblings are taken by the loop and only children by recursion, so depth measures nesting and a
// long flat page does not reach the limit.
void walk(xmlNode* node, PageContents* page, int depth)
{
    if (depth > kMaximumDepth)
        return;
    for (xmlNode* child = node; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const char* name = reinterpret_cast<const char*>(child->name);
        if (!strcasecmp(name, "a") || !strcasecmp(name, "area")) {
            std::string href = attribute(child, "href");
            if (!href.empty())
                page->links.push_back(href);
        } else if (!strcasecmp(name, "iframe") || !strcasecmp(name, "frame")) {
            std::string source = attribute(child, "src");
            if (!source.empty())
                page->frames.push_back(source);
        } else if (!strcasecmp(name, "meta")) {
            // The first refresh that yields a target wins; one without a target leaves the field
            // empty for a later one.
            if (!strcasecmp(attribute(child, "http-equiv").c_str(), "refresh") && page->refresh.empty())
                page->refresh = refreshTarget(attribute(child, "content"));
        } else if (!strcasecmp(name, "script")) {
            ++page->scripts;
        } else if (!strcasecmp(name, "embed") || !strcasecmp(name, "object") || !strcasecmp(name, "applet")) {
            ++page->plugIns;
        }
        walk(child->children, page, depth + 1);
    }
}

}

bool WebView::decide(const WebNavigationAction& action)
{
    // Without a delegate the answer is Use. Only refusals are recorded here; the callers record
    // the loads.
    bool use = !m_policyDelegate || m_policyDelegate->decidePolicyForNavigationAction(this, action) == WebPolicyDecision::Use;
    if (!use)
        m_ignored.push_back(action);
    return use;
}

bool WebView::loadHTMLString(const std::string& html, const std::string& baseURL)
{
    WebNavigationAction action;
    action.type = WebNavigationAction::Type::Other;
    action.url = baseURL.empty() ? std::string("about:blank") : baseURL;
    // A refusal returns before the page is touched, so the earlier page and its links stay.
    if (!decide(action))
        return false;
    m_loads.push_back({ action.url, true, html });
    m_mainFrameURL = action.url;
    m_mainFrameHTML = html;
    readPage();
    return true;
}

void WebView::navigate(const WebNavigationAction& action)
{
    if (!action.mainFrame) {
        m_loads.push_back({ action.url, false, std::string() });
        return;
    }
    if (action.url.compare(0, 11, "javascript:") == 0) {
        // Runs in the page, which stays.
        if (m_preferences.javaScriptEnabled)
            ++m_scriptsRun;
        return;
    }
    // Nothing is fetched, so the new page has no HTML and no links, and clickLink answers false
    // until another page is read.
    m_loads.push_back({ action.url, true, std::string() });
    m_mainFrameURL = action.url;
    m_mainFrameHTML.clear();
    m_links.clear();
}

void WebView::readPage()
{
    // Cleared before the early return, or an empty or oversized page would keep the links of the
    // one before it.
    m_links.clear();
    if (m_mainFrameHTML.empty() || m_mainFrameHTML.size() > kMaximumParsedLength)
        return;
    // The length limit checked above also keeps the size within an int.
    htmlDocPtr document = htmlReadMemory(m_mainFrameHTML.data(), int(m_mainFrameHTML.size()), nullptr, "UTF-8",
        HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (!document)
        return;
    PageContents page;
    walk(xmlDocGetRootElement(document), &page, 0);
    // The walk copied its strings, so the tree can go before they are used.
    xmlFreeDoc(document);
    for (const std::string& link : page.links)
        m_links.push_back(resolve(link, m_mainFrameURL));
    if (m_preferences.javaScriptEnabled)
        m_scriptsRun += page.scripts;
    if (m_preferences.plugInsEnabled)
        m_plugInsStarted += page.plugIns;
    // What the page loads by itself: its frames, then its refresh.
    std::string pageURL = m_mainFrameURL;
    for (const std::string& frame : page.frames) {
        WebNavigationAction action { WebNavigationAction::Type::Other, resolve(frame, pageURL), false };
        if (decide(action))
            navigate(action);
    }
    // Comes last because navigate may replace the main frame's URL and clear the links just
    // gathered.
    if (!page.refresh.empty()) {
        WebNavigationAction action { WebNavigationAction::Type::Other, resolve(page.refresh, pageURL), true };
        if (decide(action))
            navigate(action);
    }
}

bool WebView::clickLink(const std::string& url)
{
    if (std::find(m_links.begin(), m_links.end(), url) == m_links.end())
        return false;
    // The action holds its own copy of the URL, so the caller may pass an element of links()
    // although navigate clears that list.
    WebNavigationAction action { WebNavigationAction::Type::LinkClicked, url, true };
    if (!decide(action))
        return false;
    navigate(action);
    return true;
}
