#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The attributed-string readers of HTML and RTF as far as the clipboard
// uses them: the plain text of a document, as UTF-8. Both read offline: the
// HTML parser never fetches anything the document names. False when the
// bytes are no document of the kind. Any thread.
bool VHostPlainTextFromHTML(const std::vector<uint8_t>& html, std::string* text);
bool VHostPlainTextFromRTF(const std::string& rtf, std::string* text);
