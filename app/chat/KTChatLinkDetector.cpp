#include "app/chat/KTChatLinkDetector.h"

#include "app/chat/KTChatText.h"
#include "foundation/runtime/regex/VRegex.h"
#include "foundation/text/VString.h"

#include <pcre.h>

#include <algorithm>
#include <cctype>

namespace {

// A scheme or "www." at a word start, then a bounded run of characters that
// may stand in an address, ending in one that is not trailing punctuation.
// Every repetition is bounded, and the pieces cannot match the same
// characters in two ways, so a match attempt takes linear time.
constexpr const char* kPattern = "(?<![\\w@.\\-])(?:(?:https?://|www\\.)|mailto:)[^\\s<>\"'`{}|\\\\^\\[\\]]{0,2046}"
                                 "[^\\s<>\"'`{}|\\\\^\\[\\].,;:!?)(]";

VRegex* linkExpression()
{
    static VSmartPtr<VRegex> expression = VRegex::createWithPattern(chatString(kPattern), PCRE_CASELESS);
    return expression.get();
}

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}

std::vector<KTChatLinkDetector::Link> KTChatLinkDetector::linksInText(const VSmartPtr<VString>& text)
{
    std::vector<Link> links;
    VRegex* expression = linkExpression();
    if (!expression || !text || text->length() == 0)
        return links;
    for (const VRange& range : expression->matchRangesInRange(text, 0, text->length(), kMaximumLinks)) {
        VSmartPtr<VString> piece = text->substringWithRange(range.location, range.length);
        std::string url = chatUTF8(piece.get());
        std::string lower = lowercase(url.substr(0, 8));
        if (lower.rfind("www.", 0) == 0)
            url = "http://" + url;
        else if (lower.rfind("mailto:", 0) == 0 && url.find('@') == std::string::npos)
            continue;
        links.push_back({ range, url });
    }
    return links;
}

bool KTChatLinkDetector::isOpenable(const std::string& url)
{
    std::string lower = lowercase(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}
