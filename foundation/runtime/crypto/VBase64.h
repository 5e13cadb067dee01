#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VData;
class VMutableData;
class VMutableString;
class VString;

// Base64 with the alphabet of RFC 4648, section 4, "=" padding and no line
// breaks: the stored access code, HTTP Basic authentication and web-socket
// keys use it. Plain functions without state; any thread.

// The Base64 text of the data's bytes (empty for null or empty data).
VSmartPtr<VMutableString> base64EncodeToString(const VData* data);

// Appends the Base64 text of the data, as ASCII bytes, to the end of buffer.
void base64EncodeAppend(const VData* data, VMutableData* buffer);

// The decoded bytes, or null when the text holds anything outside the
// alphabet before its trailing "=" characters (white space and line breaks
// included). A last group of one character is ignored, and leftover low bits
// are not checked. Empty text gives empty data.
VSmartPtr<VMutableData> base64DecodeString(const VString* string);

// 0-63 for a character of the alphabet, -1 for anything else.
int32_t base64CharValue(VUnichar character);
