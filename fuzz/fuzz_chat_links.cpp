#include "app/chat/KTChatLinkDetector.h"
#include "foundation/base/VConsole.h"
#include "foundation/text/VString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    consoleVerbosity.store(0);
    return 0;
}

// Arbitrary bytes as a message text through the link detector: every link
// lies inside the text, in order, and is no longer than its bound (in
// characters, so twice as many UTF-16 units at most).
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
        if (link.range.location < end || link.range.length == 0
            || link.range.location + link.range.length > text->length()
            || link.range.length > 2 * (KTChatLinkDetector::kMaximumLinkLength + 8) || link.url.empty()) {
            fprintf(stderr, "bad link %llu+%llu of %llu after %llu: %s\n", (unsigned long long)link.range.location,
                (unsigned long long)link.range.length, (unsigned long long)text->length(), (unsigned long long)end,
                link.url.c_str());
            abort();
        }
        end = link.range.location + link.range.length;
        (void)KTChatLinkDetector::isOpenable(link.url);
    }
    return 0;
}
