#pragma once

#include "foundation/base/VCharacters.h"
#include "foundation/base/VRange.h"
#include "foundation/base/VResult.h"
#include "foundation/base/VSmartPtr.h"
#include "host/CoreFoundation/VCFString.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

// The text of the whole system: a reference-counted sequence of UTF-16 units.
// Every length, index and range counts UTF-16 units, never characters or
// bytes. Every string object is a VMutableStringCFString; VString and
// VMutableString are the interface.
//
// Strings keep their units in the foundation's own storage, always followed by
// a zero unit. Conversions to other encodings, case mapping, normalisation,
// comparison options and percent escapes come from the CoreFoundation host
// layer.
//
// Threads: an immutable string takes no lock and may be shared freely. A
// mutable string is edited by one thread at a time and nobody reads it
// meanwhile. The conversions that a string hands out as pointers
// (cStringUsingEncoding, UTF16Characters, fileSystemRepresentation) are kept
// with the string, under one process-wide lock; each conversion of an
// immutable string lives as long as the string, so a pointer obtained on one
// thread stays valid whatever other threads ask for. A mutable string drops
// its conversions when its text changes and a conversion is asked for again.
//
// Arguments: other strings are passed as references to holders (a plain
// VString* such as VSTR("text") converts implicitly); format arguments are
// plain pointers because they precede the variable arguments.

class VData;
class VArray;
class VMutableArray;
class VMutableString;
class NSString;

// Encoding numbers, as the platform numbers its string encodings. Any number
// not listed here means Mac Roman.
inline constexpr int32_t kVStringEncodingASCII = 1;
inline constexpr int32_t kVStringEncodingUTF8 = 4;
// UTF-16 as an external representation: decoding honours a byte-order mark,
// encoding a C string writes one.
inline constexpr int32_t kVStringEncodingUnicode = 10;
inline constexpr int32_t kVStringEncodingWindowsCyrillic = 11;
inline constexpr int32_t kVStringEncodingMacRoman = 30;
inline constexpr int32_t kVStringEncodingUTF16BE = int32_t(0x90000100u);
inline constexpr int32_t kVStringEncodingUTF16LE = int32_t(0x94000100u);
inline constexpr int32_t kVStringEncodingUTF32BE = int32_t(0x98000100u);
inline constexpr int32_t kVStringEncodingUTF32LE = int32_t(0x9C000100u);

// Search and compare options (a bit set). Searches use all of them;
// comparisons keep only these four bits.
inline constexpr uint32_t kVStringCompareCaseInsensitive = 1;
inline constexpr uint32_t kVStringCompareBackwards = 4;
inline constexpr uint32_t kVStringCompareAnchored = 8;
inline constexpr uint32_t kVStringCompareNumerically = 64;
inline constexpr uint32_t kVStringCompareOptionsMask = 0x4D;

class VString : public VObject {
    V_OBJECT(VString, VObject)
public:
    // Makers. Each hands out a new string, or an empty holder on failure.
    static VSmartPtr<VString> string();
    // An immutable string over literal units that outlive it (not copied).
    static VSmartPtr<VString> stringWithConstant(const VUnichar* literal, uint64_t length);
    static VSmartPtr<VString> stringWithCFString(VCFStringView string);
    static VSmartPtr<VString> stringWithNSString(const NSString* string);
    static VSmartPtr<VString> stringWithCString(const char* cString, int32_t encoding = kVStringEncodingUTF8);
    static VSmartPtr<VString> stringWithUTF8String(const char* cString);
    static VSmartPtr<VString> stringWithBytes(const void* bytes, uint64_t length, int32_t encoding);
    static VSmartPtr<VString> stringWithData(const VSmartPtr<VData>& data, int32_t encoding);
    static VSmartPtr<VString> stringWithUTF16String(const VUnichar* units);
    static VSmartPtr<VString> stringWithContentsOfFile(const VSmartPtr<VString>& path, int32_t encoding);
    static VSmartPtr<VString> stringWithFormat(const VString* format, ...);
    static VSmartPtr<VString> stringWithFormatV(const VString* format, va_list arguments);
    static VSmartPtr<VString> stringWithCStringFormat(const char* format, ...)
        __attribute__((format(printf, 1, 2)));
    static VSmartPtr<VString> stringWithCStringFormatV(const char* format, va_list arguments);

    // The immortal string of a literal; VSTR calls it once per call site.
    static VString* constantString(const char* utf8, uint64_t byteLength);

    // The text as the host layer's platform string (not retained).
    VCFStringView CFString() const { return VCFStringView { m_characters, m_length }; }

    VSmartPtr<VString> stringByAppendingString(const VSmartPtr<VString>& other) const;
    VSmartPtr<VString> stringByAppendingFormat(const VString* format, ...) const;
    VSmartPtr<VString> stringByAppendingFormatV(const VString* format, va_list arguments) const;
    VSmartPtr<VString> substringWithRange(uint64_t location, uint64_t length) const;

    uint64_t length() const { return m_length; }

    // Parsing. The value forms answer 0 on any failure.
    int32_t intValue() const;
    int64_t longValue() const;
    int64_t longLongValue() const;
    uint64_t unsignedLongLongValue() const;
    double doubleValue() const;
    // The whole text must be: white space, an optional sign directly before
    // the digits, digits of the base, white space. 0 or -1 (kVResultFail);
    // -4 (kVResultOverflow) when the value does not fit the out type.
    VResult getIntValue(int32_t* value, int32_t base = 10) const;
    VResult getLongValue(int64_t* value, int32_t base = 10) const;
    VResult getLongLongValue(int64_t* value, int32_t base = 10) const;
    VResult getUnsignedLongLongValue(uint64_t* value, int32_t base = 10) const;
    // Always 0; stores 0.0 when the text does not begin with a number.
    VResult getDoubleValue(double* value) const;

    // No bounds check: callers stay below length().
    VUnichar characterAtIndex(uint64_t index) const { return m_characters[index]; }

    // Conversions owned by the string (see the class comment). Null when a
    // character cannot be represented in the encoding.
    const char* cStringUsingEncoding(int32_t encoding) const;
    const VUnichar* UTF16Characters() const;
    const char* fileSystemRepresentation() const;

    VRange rangeOfStringWithOptions(const VSmartPtr<VString>& other, uint32_t options) const;
    VRange rangeOfString(const VSmartPtr<VString>& other, uint32_t options, uint64_t location, uint64_t length) const;
    bool hasPrefix(const VSmartPtr<VString>& other) const;
    bool hasSuffix(const VSmartPtr<VString>& other) const;
    VSmartPtr<VMutableString> lowercaseString() const;
    VSmartPtr<VMutableString> uppercaseString() const;
    // The bytes without terminator and never with a byte-order mark; null when
    // a character cannot be represented.
    VSmartPtr<VData> dataUsingEncoding(int32_t encoding) const;
    VSmartPtr<VMutableString> stringByTrimmingWhitespace() const;
    VSmartPtr<VMutableArray> componentsSeparatedByString(const VSmartPtr<VString>& separator) const;
    // Always UTF-8, whatever encoding is passed.
    VSmartPtr<VString> stringByAddingPercentEscapes(int32_t encoding = kVStringEncodingUTF8) const;
    VSmartPtr<VString> stringByRemovingPercentEscapes(int32_t encoding = kVStringEncodingUTF8) const;
    VSmartPtr<VString> stringByReplacingOccurrencesOfString(const VSmartPtr<VString>& target,
        const VSmartPtr<VString>& replacement) const;
    // Literal, case-sensitive replacement of every non-overlapping occurrence
    // inside the range, scanned from its start; the options are not used.
    VSmartPtr<VString> stringByReplacingOccurrencesInRange(const VSmartPtr<VString>& target,
        const VSmartPtr<VString>& replacement, uint32_t options, uint64_t location, uint64_t length) const;
    VSmartPtr<VString> stringByReplacingCharactersInRange(uint64_t location, uint64_t length,
        const VSmartPtr<VString>& replacement) const;
    // -1, 0 or 1.
    int64_t compare(const VSmartPtr<VString>& other) const;
    int64_t compareWithOptions(const VSmartPtr<VString>& other, uint32_t options) const;
    int64_t compareInRange(const VSmartPtr<VString>& other, uint32_t options, uint64_t location, uint64_t length) const;
    // A text with no representation in the encoding orders first.
    int32_t compareCString(const char* cString, int32_t encoding = kVStringEncodingUTF8) const;

    // Paths: text only, split at "/" alone.
    VSmartPtr<VString> stringByAppendingPathComponent(const VSmartPtr<VString>& component) const;
    VSmartPtr<VArray> pathComponents() const;
    VSmartPtr<VString> stringByDeletingLastPathComponent() const;
    VSmartPtr<VString> stringByDeletingPathExtension() const;
    VSmartPtr<VString> lastPathComponent() const;
    VSmartPtr<VString> pathExtension() const;
    VSmartPtr<VMutableString> stringByJoiningPathComponents() const;
    VSmartPtr<VMutableString> stringByJoiningPathComponentsWithSeparator(const VSmartPtr<VString>& separator) const;

    // Unicode normalisation forms D, C, KD and KC.
    VSmartPtr<VMutableString> decomposedString() const;
    VSmartPtr<VMutableString> precomposedString() const;
    VSmartPtr<VMutableString> compatibilityDecomposedString() const;
    VSmartPtr<VMutableString> compatibilityPrecomposedString() const;

    // Plain functions over the interface.
    VSmartPtr<VString> substringFromIndex(uint64_t index) const;
    VSmartPtr<VString> substringToIndex(uint64_t index) const;
    const char* UTF8String() const { return cStringUsingEncoding(kVStringEncodingUTF8); }
    VRange rangeOfString(const VSmartPtr<VString>& other) const;
    // The text as a Cocoa string, autoreleased.
    NSString* NSStringValue() const;
    VSmartPtr<VString> copyAsString() const;
    VSmartPtr<VMutableString> mutableCopyAsMutableString() const;

    // Every "//" replaced by "/" until none is left, then one trailing "/"
    // removed from a text of at least two units.
    static VSmartPtr<VMutableString> stringByCollapsingSlashes(const VSmartPtr<VString>& path);
    static VSmartPtr<VArray> pathComponentsOfString(const VSmartPtr<VString>& path);

    // The agent application's user-interface strings: the main bundle's
    // translation of the key, or the key itself when there is none. A null key
    // gives null.
    static VSmartPtr<VString> localizedString(const char* key);
    static VSmartPtr<VString> localizedString(const void* ignored, const char* key);
    static VSmartPtr<VString> localizedStringForString(const VSmartPtr<VString>& key);
    // The same look-up as an autoreleased Cocoa string.
    static NSString* localizedNSString(const char* key);

protected:
    VString() = default;
    ~VString() override;

    // The units, followed by a zero unit. m_capacity counts units that can be
    // held before the terminator; 0 means storage that the string does not own
    // (a literal or the shared empty text).
    VUnichar* m_characters = nullptr;
    uint64_t m_length = 0;
    uint64_t m_capacity = 0;

    friend class VMutableString;
    friend class VMutableStringCFString;
    friend struct VStringInternals;
};

class VMutableString : public VString {
    V_OBJECT(VMutableString, VString)
public:
    static VSmartPtr<VMutableString> string();
    static VSmartPtr<VMutableString> stringWithString(const VSmartPtr<VString>& string);
    static VSmartPtr<VMutableString> stringWithCString(const char* cString, int32_t encoding = kVStringEncodingUTF8);
    static VSmartPtr<VMutableString> stringWithBytes(const void* bytes, uint64_t length, int32_t encoding);
    static VSmartPtr<VMutableString> stringWithData(const VSmartPtr<VData>& data, int32_t encoding);
    static VSmartPtr<VMutableString> stringWithFormat(const VString* format, ...);
    static VSmartPtr<VMutableString> stringWithFormatV(const VString* format, va_list arguments);

    // Editing: only on strings made mutable. Each sets the changed state.
    void appendCString(const char* cString, int32_t encoding = kVStringEncodingUTF8);
    void appendUTF8CString(const char* cString);
    int32_t appendFormat(const VString* format, ...);
    int32_t appendCFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Both answer the number of conversions.
    int32_t appendFormatV(const VString* format, va_list arguments);
    int32_t appendCFormatV(const char* format, va_list arguments);
    void appendString(const VSmartPtr<VString>& other);
    void appendCharacters(const VUnichar* characters, uint64_t count);
    // Sequence by sequence; stops at the first one that is cut short or
    // malformed, keeping what came before.
    void appendUTF8Bytes(const void* bytes, uint64_t length);
    void appendCharacter(VUnichar character);
    void appendCharacterRepeated(VUnichar character, uint64_t count);
    void appendCharactersOfString(const VSmartPtr<VString>& other, uint64_t location, uint64_t length);
    // Case mapping with the user's current locale.
    void uppercase();
    void lowercase();
    void trimWhitespace();
    void replaceCharactersInRange(uint64_t location, uint64_t length, const VSmartPtr<VString>& replacement);
    uint64_t replaceOccurrencesInRange(const VSmartPtr<VString>& target, const VSmartPtr<VString>& replacement,
        uint32_t options, uint64_t location, uint64_t length);
    uint64_t replaceOccurrencesOfString(const VSmartPtr<VString>& target, const VSmartPtr<VString>& replacement,
        uint32_t options);
    void setString(const VSmartPtr<VString>& other);
    void deleteCharactersInRange(uint64_t location, uint64_t length);
    void removeAllCharacters();
    void insertString(const VSmartPtr<VString>& other, uint64_t index);
    void appendPathComponent(const VSmartPtr<VString>& component);
    void deleteLastPathComponent();

    // Chaining helpers: each appends the decimal text and answers the receiver.
    VMutableString* appendInt(int32_t value);
    VMutableString* appendUnsigned(uint32_t value);
    VMutableString* appendInt64(int64_t value);

protected:
    VMutableString() = default;
    ~VMutableString() override = default;
};

class VMutableStringCFString final : public VMutableString {
    V_OBJECT(VMutableStringCFString, VMutableString)
public:
    enum : uint8_t { kFlagMutable = 1, kFlagChanged = 2 };

    VMutableStringCFString() = default;
    ~VMutableStringCFString() override;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;
    VSmartPtr<VObject> mutableCopy() const override;
    // A new Cocoa string of the text, retained for the caller.
    NSObject* toNSObject() const override;

    // Appends like appendString; the argument must not be null.
    void appendStringUnchecked(const VString* other);

    // The string hash of the whole system (see VString.cpp). Dictionary
    // order, and with it property-list object order and description texts,
    // depends on it, so it never changes.
    static uint64_t hashCharacters(const VUnichar* characters, uint64_t length);

private:
    struct CachedConversion;

    uint8_t m_flags = 0;
    // Conversions handed out, newest first; read without the lock, added and
    // dropped under the string cache lock.
    mutable std::atomic<CachedConversion*> m_cache { nullptr };

    const char* cachedConversion(uint32_t tag) const;
    void dropCache() const;
    // Room for extra more units after the text, in owned storage.
    bool reserveForAppend(uint64_t extra);
    // Replaces the range by count units (which may lie in this string).
    void replaceUnits(uint64_t location, uint64_t length, const VUnichar* units, uint64_t count);
    // Decodes bytes at the end of the text; false (text unchanged) when
    // they do not decode.
    bool appendDecodedBytes(const void* bytes, uint64_t length, int32_t encoding);

    friend class VString;
    friend class VMutableString;
    friend struct VStringInternals;
};

// The immortal immutable string of a UTF-8 literal, made once per call site.
// Only literals are accepted (the empty literal beside it makes anything else
// fail to compile), and a literal may hold NUL units.
#define VSTR(literal)                                                                                 \
    ([]() -> ::VString* {                                                                             \
        static ::VString* const vConstantString_ = ::VString::constantString("" literal, sizeof(literal) - 1); \
        return vConstantString_;                                                                      \
    }())
