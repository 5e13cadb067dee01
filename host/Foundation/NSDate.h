/*
 * Carries one double, set at construction and not changed afterwards, so that a date keeps its
 * hash while it is a key.
 */
#pragma once

#include "host/Foundation/NSObject.h"

// An instant as seconds since 1970-01-01 00:00:00 UTC.
class NSDate : public NSObject {
public:
    static NSDate* createWithTimeIntervalSince1970(double seconds);

    double timeIntervalSince1970() const { return m_seconds; }

    bool isEqual(const NSObject* other) const override;
    uint64_t hash() const override;

private:
    explicit NSDate(double seconds) : m_seconds(seconds) { }

    double m_seconds;
};
