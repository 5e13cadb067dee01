#pragma once

#include "foundation/base/VRange.h"
#include "foundation/base/VSmartPtr.h"

#include <string>
#include <vector>

class VString;

// Finds the web and mail addresses in a message text: "http://" and
// "https://" addresses, addresses that begin "www." (taken as http) and
// "mailto:" addresses (with an "@"). A match ends before trailing
// punctuation and holds at most kMaximumLinkLength characters after its
// scheme; at most kMaximumLinks are found in one text, so a text from a peer
// costs time in proportion to its length. Main thread only (the compiled
// expression is shared).
class KTChatLinkDetector {
public:
    static constexpr uint64_t kMaximumLinkLength = 2047;
    static constexpr uint64_t kMaximumLinks = 256;

    struct Link {
        VRange range;
        // The absolute URL of the address.
        std::string url;
    };

    static std::vector<Link> linksInText(const VSmartPtr<VString>& text);
    // Only web pages are opened from a message: http and https.
    static bool isOpenable(const std::string& url);
};
