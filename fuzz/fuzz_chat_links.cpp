#include "app/chat/KTChatLinkDetector.h"
#include "foundation/base/VConsole.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    return 0;
}

// Arbitrary bytes as a message text through the link detector: every link
// lies inside the text, in order, and is no longer than its bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    VSmartPtr<VString> text = VString::stringWithBytes(bytes.data(), bytes.size(), kVStringEncodingUTF8);
    if (!text)
        return 0;
    uint64_t end = 0;
    std::vector<KTChatLinkDetector::Link> links = KTChatLinkDetector::linksInText(text);
    if (links.size() > KTChatLinkDetector::kMaximumLinks)
        abort();
    for (const KTChatLinkDetector::Link& link : links) {
        if (link.range.location < end || link.range.length == 0 || link.range.location + link.range.length > text->length()
            || link.range.length > KTChatLinkDetector::kMaximumLinkLength + 7 || link.url.empty())
            abort();
        end = link.range.location + link.range.length;
        (void)KTChatLinkDetector::isOpenable(link.url);
    }
    return 0;
}
