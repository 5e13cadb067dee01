#include "host/AppKit/VHostTextReaders.h"
#include "host/Pasteboard/VHostPasteboard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The plain-text readers of pasted HTML and RTF and the reader of an X11
// text/uri-list, on any bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    std::string text;
    (void)VHostPlainTextFromHTML(bytes, &text);
    std::string rtf(data, data + size);
    (void)VHostPlainTextFromRTF(rtf, &text);
    (void)VHostPlainTextFromRTF("{\\rtf1 " + rtf, &text);
    for (const std::string& uri : VHostPasteboardParseURIList(bytes)) {
        if (uri.empty() || uri[0] == '#' || uri.find('\n') != std::string::npos)
            abort();
    }
    return 0;
}
