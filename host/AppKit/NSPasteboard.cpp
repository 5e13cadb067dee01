/*
 * Offers string copy and paste on top of the host clipboard. Writing takes two calls in order:
 * declareTypes clears the clipboard and notes the type identifiers, then setString accepts only
 * text under one of those. Reading does not consult the declared list, so it also finds what
 * another process has put there.
 */
#include "host/AppKit/NSPasteboard.h"

#include "host/Pasteboard/VHostPasteboard.h"

#include <algorithm>

namespace {

// One reference to the system clipboard for the life of the process.
VHostPasteboard* clipboard()
{
    // Tried once: a failed creation is remembered as null, which the methods below check for
    // before they use it.
    static VHostPasteboard* pasteboard = [] {
        VHostPasteboard* made = nullptr;
        return VHostPasteboardCreate(kVHostPasteboardGeneral, &made) == kVHostPasteboardNoErr ? made : nullptr;
    }();
    return pasteboard;
}

}

NSPasteboard* NSPasteboard::generalPasteboard()
{
    static NSPasteboard* general = new NSPasteboard;
    return general;
}

std::string NSPasteboard::typeIdentifier(const std::string& type)
{
    std::string identifier;
    if (VHostUTTypeCreatePreferredIdentifierForTag("com.apple.nspboard-type", type, &identifier))
        return identifier;
    return type;
}

int64_t NSPasteboard::declareTypes(const std::vector<std::string>& types, NSObject*)
{
    VHostPasteboard* pasteboard = clipboard();
    // When the clear fails, the declared types and the change count stay as they were.
    if (!pasteboard || VHostPasteboardClear(pasteboard) != kVHostPasteboardNoErr)
        return -1;
    m_declared.clear();
    for (const std::string& type : types)
        m_declared.push_back(typeIdentifier(type));
    // The first success answers 1. Only declarations made here are counted, not changes by other
    // processes.
    return ++m_changeCount;
}

bool NSPasteboard::setString(const std::string& text, const std::string& type)
{
    VHostPasteboard* pasteboard = clipboard();
    std::string identifier = typeIdentifier(type);
    // Both lists and requests go through typeIdentifier, so the comparison is between identifiers
    // rather than the names the caller used.
    if (!pasteboard || std::find(m_declared.begin(), m_declared.end(), identifier) == m_declared.end())
        return false;
    std::vector<uint8_t> data(text.begin(), text.end());
    // All types go under item 1, as forms of one content. The bytes pass unchanged, with no check
    // that they are UTF-8.
    return VHostPasteboardPutItemFlavor(pasteboard, 1, identifier, &data, 0) == kVHostPasteboardNoErr;
}

std::string NSPasteboard::stringForType(const std::string& type)
{
    VHostPasteboard* pasteboard = clipboard();
    if (!pasteboard)
        return std::string();
    (void)VHostPasteboardSynchronize(pasteboard);
    VHostPasteboardItemID item = 0;
    if (VHostPasteboardGetItemIdentifier(pasteboard, 1, &item) != kVHostPasteboardNoErr)
        return std::string();
    std::vector<uint8_t> data;
    if (VHostPasteboardCopyItemFlavorData(pasteboard, item, typeIdentifier(type), &data) != kVHostPasteboardNoErr)
        return std::string();
    // An empty string stored under the type looks the same to the caller as a failure.
    return std::string(data.begin(), data.end());
}
