/*
 * Owns its text from construction on and offers no way to change it, which keeps equality and hash
 * stable.
 */
#pragma once

#include "host/Foundation/NSObject.h"

#include <cstdint>
#include <string>

// An immutable string of UTF-16 units, compared by content.
class NSString : public NSObject {
public:
    static NSString* createWithCharacters(const char16_t* characters, uint64_t length);
    static NSString* createWithString(std::u16string text);

    // Counts units, not characters: one emoji outside the basic plane counts as 2.
    uint64_t length() const { return m_text.size(); }
    // Zero-terminated, and valid only while this string lives.
    const char16_t* characters() const { return m_text.c_str(); }
    const std::u16string& text() const { return m_text; }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override;

protected:
    explicit NSString(std::u16string text) : m_text(std::move(text)) { }

private:
    std::u16string m_text;
};
