#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class NSDate;
class VString;

// The current time measured from the reference date 2001-01-01 00:00:00 UTC,
// on the wall clock: seconds, and microseconds.
double timeIntervalSinceReferenceDate();
int64_t microsecondsSinceReferenceDate();
// The seconds from 1970-01-01 to the reference date: 978307200.
double referenceDateOffset();

// A point in time: seconds since 1970-01-01 00:00:00 UTC, fractions allowed,
// negative for earlier instants. Dates never change after construction, so
// they are shared freely between threads and never copied.
class VDate : public VObject {
    V_OBJECT(VDate, VObject)
public:
    static VSmartPtr<VDate> date();
    static VSmartPtr<VDate> dateWithTimeIntervalSince1970(double seconds);
    static VSmartPtr<VDate> dateWithTimeIntervalSinceReferenceDate(double seconds);
    static VSmartPtr<VDate> dateWithTimeIntervalSince1904(double seconds);
    static VSmartPtr<VDate> dateWithTimeIntervalSinceNow(double seconds);
    static VSmartPtr<VDate> distantFuture();
    // The instant of the calendar fields (month 1-12), read as UTC or as local
    // time.
    static VSmartPtr<VDate> dateWithComponents(int32_t day, int32_t month, int32_t year, int32_t hour,
        int32_t minute, int32_t second, bool utc);
    // The instant named by an RFC 1123 date ("Sun, 6 Nov 1994 08:49:37 GMT");
    // empty when the text does not parse.
    static VSmartPtr<VDate> dateWithRFC1123String(const VSmartPtr<VString>& text);
    static VSmartPtr<VDate> dateWithNSDate(const NSDate* date);

    virtual VSmartPtr<VDate> dateByAddingTimeInterval(double seconds) const;
    virtual bool isEqualToDate(const VDate* other) const;
    virtual double timeIntervalSince1970() const;
    virtual double timeIntervalSinceReferenceDate() const;
    virtual double timeIntervalSince1904() const;
    virtual double timeIntervalSinceNow() const;
    virtual double timeIntervalSinceDate(const VDate* other) const;
    // The calendar fields, in UTC or local time; each is written only where
    // its pointer is given (month 1-12, year in full, weekday 0 = Sunday).
    virtual void getComponents(bool utc, uint32_t* day, uint32_t* month, uint32_t* year, uint32_t* hour,
        uint32_t* minute, uint32_t* second, uint32_t* weekday) const;

    // -1 when a is earlier, 1 when later, 0 when equal or either is a NaN.
    static int32_t compare(const VDate* a, const VDate* b);
    // "Mon, 2 Mar 2020 13:04:05 GMT".
    VSmartPtr<VString> RFC1123String() const;
    // The Cocoa date, autoreleased.
    NSDate* NSDateValue() const;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override;
    // "VDate: Mon 2 Mar 2020 13:04:05", in local time.
    VSmartPtr<VString> description() const override;
    NSObject* toNSObject() const override;

    explicit VDate(double secondsSince1970) : m_seconds(secondsSince1970) { }

private:
    double m_seconds;
};
