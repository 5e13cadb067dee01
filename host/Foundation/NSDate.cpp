/*
 * Wraps seconds in a counted object and compares them exactly, without tolerance: 1.0 and 1.000001
 * are different dates.
 */
#include "host/Foundation/NSDate.h"

#include <functional>

NSDate* NSDate::createWithTimeIntervalSince1970(double seconds) { return new NSDate(seconds); }

bool NSDate::isEqual(const NSObject* other) const
{
    auto date = dynamic_cast<const NSDate*>(other);
    return date && date->m_seconds == m_seconds;
}

uint64_t NSDate::hash() const { return std::hash<double>()(m_seconds); }
