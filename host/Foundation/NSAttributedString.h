#pragma once

#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSString.h"

#include <cstdint>
#include <functional>
#include <vector>

// A string with attribute dictionaries over runs of it. The runs cover the
// whole text without gaps; a run without attributes has an empty dictionary.
class NSAttributedString : public NSObject {
public:
    static NSAttributedString* createWithString(NSString* string);

    // Not retained.
    NSString* string() const { return m_string; }
    uint64_t length() const { return m_string->length(); }

    // Calls visit with each run's attributes, location and length, from the
    // start of the range to its end; the first and last runs are cut to it.
    void enumerateAttributesInRange(uint64_t location, uint64_t length,
        const std::function<void(NSDictionary* attributes, uint64_t location, uint64_t length)>& visit) const;

protected:
    explicit NSAttributedString(NSString* string);
    ~NSAttributedString() override;

    struct Run {
        uint64_t location;
        uint64_t length;
        NSDictionary* attributes;
    };

    NSString* m_string;
    std::vector<Run> m_runs;
};

class NSMutableAttributedString : public NSAttributedString {
public:
    static NSMutableAttributedString* createWithString(NSString* string);

    // Replaces the attributes over the range (cut to the text); null sets an
    // empty dictionary.
    void setAttributes(NSDictionary* attributes, uint64_t location, uint64_t length);

private:
    explicit NSMutableAttributedString(NSString* string) : NSAttributedString(string) { }
};
