/*
 * Holds an instant as a double of seconds since 1970 and converts to the 2001 and 1904 epochs by
 * adding or subtracting fixed offsets. The calendar helpers count from 2001, so times are shifted
 * by the reference offset on the way in and out. Both text forms are built from getComponents,
 * while the RFC 1123 reader checks its fields itself and finishes through dateWithComponents.
 */
#include "foundation/system/VDate.h"

#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "foundation/threads/VTime.h"
#include "host/Foundation/NSDate.h"

#include <cmath>
#include <cstring>

namespace {

// 31 years with 8 leap days are 11323 days, times 86400 seconds.
constexpr double kReferenceDateOffset = 978307200.0;
// The same offset as an integer, so the microsecond clock is shifted without rounding through a
// double.
constexpr int64_t kReferenceDateOffsetMicroseconds = 978307200000000;
// 66 years with 17 leap days are 24107 days. The 1904 epoch is the earlier one, so its count for
// the same instant is larger: add this to leave 1970, subtract it to return.
constexpr double k1904Offset = 2082844800.0;

// Fixed English names, as RFC 1123 requires whatever the locale. Sunday is index 0.
const char* const kWeekdays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

// A negative field cast to unsigned becomes huge, so the single upper bound catches it too.
const char* weekdayName(uint32_t weekday) { return weekday < 7 ? kWeekdays[weekday] : "???"; }
// Months count from 1, so month 3 reads index 2, "Mar".
const char* monthName(uint32_t month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }

// Callers check the array's count first, so the index is in range.
VSmartPtr<VString> pieceAt(const VSmartPtr<VMutableArray>& pieces, int64_t index)
{
    return pieces->objectAtIndex(index).cast<VString>();
}

}

double timeIntervalSinceReferenceDate() { return currentTimeSince1970() - kReferenceDateOffset; }

int64_t microsecondsSinceReferenceDate() { return currentTimeMicroseconds() - kReferenceDateOffsetMicroseconds; }

double referenceDateOffset() { return kReferenceDateOffset; }

VSmartPtr<VDate> VDate::date() { return newObject<VDate>(currentTimeSince1970()); }

VSmartPtr<VDate> VDate::dateWithTimeIntervalSince1970(double seconds) { return newObject<VDate>(seconds); }

VSmartPtr<VDate> VDate::dateWithTimeIntervalSinceReferenceDate(double seconds)
{
    return newObject<VDate>(seconds + kReferenceDateOffset);
}

VSmartPtr<VDate> VDate::dateWithTimeIntervalSince1904(double seconds) { return newObject<VDate>(seconds - k1904Offset); }

VSmartPtr<VDate> VDate::dateWithTimeIntervalSinceNow(double seconds)
{
    return newObject<VDate>(currentTimeSince1970() + seconds);
}

// At this size neighbouring doubles lie 131072 seconds apart, so the current time is heavily
// rounded and two calls close together usually give equal dates.
VSmartPtr<VDate> VDate::distantFuture() { return newObject<VDate>(currentTimeSince1970() + 1e21); }

VSmartPtr<VDate> VDate::dateWithComponents(int32_t day, int32_t month, int32_t year, int32_t hour, int32_t minute,
    int32_t second, bool utc)
{
    // The helper answers in seconds from 2001, while the constructor takes seconds from 1970. The
    // fields are not range-checked here.
    return newObject<VDate>(timeFromComponents(day, month, year, hour, minute, second, utc) + kReferenceDateOffset);
}

// "Sun, 6 Nov 1994 08:49:37 GMT" splits at the comma, and the trimmed second half splits at spaces
// into five fields: day, month, year, clock and zone. The weekday before the comma is not compared
// with the date.
VSmartPtr<VDate> VDate::dateWithRFC1123String(const VSmartPtr<VString>& text)
{
    if (!text)
        return nullptr;
    VSmartPtr<VMutableArray> halves = text->componentsSeparatedByString(VSTR(","));
    if (!halves || halves->count() != 2)
        return nullptr;
    VSmartPtr<VString> rest = pieceAt(halves, 1);
    if (!rest)
        return nullptr;
    VSmartPtr<VMutableString> trimmed = rest->stringByTrimmingWhitespace();
    if (!trimmed)
        return nullptr;
    VSmartPtr<VMutableArray> fields = trimmed->componentsSeparatedByString(VSTR(" "));
    if (!fields || fields->count() != 5)
        return nullptr;

    int32_t day = pieceAt(fields, 0)->intValue();
    if (day < 1 || day > 31)
        return nullptr;

    static VString* const monthTexts[12] = { VSTR("Jan"), VSTR("Feb"), VSTR("Mar"), VSTR("Apr"), VSTR("May"),
        VSTR("Jun"), VSTR("Jul"), VSTR("Aug"), VSTR("Sep"), VSTR("Oct"), VSTR("Nov"), VSTR("Dec") };
    VSmartPtr<VString> monthText = pieceAt(fields, 1);
    // Zero means no name matched. A match stores the index plus one, so "Nov" at index 10 gives
    // 11.
    int32_t month = 0;
    for (int32_t index = 0; index < 12; ++index) {
        if (monthText->isEqual(monthTexts[index])) {
            month = index + 1;
            break;
        }
    }
    if (month == 0)
        return nullptr;

    int32_t year = pieceAt(fields, 2)->intValue();
    if (year < 0 || year > 2199)
        return nullptr;

    VSmartPtr<VMutableArray> clock = pieceAt(fields, 3)->componentsSeparatedByString(VSTR(":"));
    if (!clock || clock->count() != 3)
        return nullptr;
    int32_t hour = pieceAt(clock, 0)->intValue();
    int32_t minute = pieceAt(clock, 1)->intValue();
    int32_t second = pieceAt(clock, 2)->intValue();
    // A leap second written as 60 is refused.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return nullptr;

    // Only the literal zone "GMT" is accepted, not a numeric offset, which is why the fields can
    // be read as UTC below.
    if (!pieceAt(fields, 4)->isEqual(VSTR("GMT")))
        return nullptr;

    return dateWithComponents(day, month, year, hour, minute, second, true);
}

VSmartPtr<VDate> VDate::dateWithNSDate(const NSDate* date)
{
    if (!date)
        return nullptr;
    return newObject<VDate>(date->timeIntervalSince1970());
}

VSmartPtr<VDate> VDate::dateByAddingTimeInterval(double seconds) const { return newObject<VDate>(m_seconds + seconds); }

// Compares the doubles exactly, without tolerance. A null date is unequal.
bool VDate::isEqualToDate(const VDate* other) const { return other && other->m_seconds == m_seconds; }

double VDate::timeIntervalSince1970() const { return m_seconds; }

double VDate::timeIntervalSinceReferenceDate() const { return m_seconds - kReferenceDateOffset; }

double VDate::timeIntervalSince1904() const { return m_seconds + k1904Offset; }

double VDate::timeIntervalSinceNow() const { return m_seconds - currentTimeSince1970(); }

// Unlike isEqualToDate, this needs a date that is not null.
double VDate::timeIntervalSinceDate(const VDate* other) const { return m_seconds - other->m_seconds; }

void VDate::getComponents(bool utc, uint32_t* day, uint32_t* month, uint32_t* year, uint32_t* hour,
    uint32_t* minute, uint32_t* second, uint32_t* weekday) const
{
    // The helper receives all seven pointers, so it fills local fields first and only the
    // requested ones are copied out.
    int32_t fields[7] = {};
    componentsFromTime(utc, m_seconds - kReferenceDateOffset, &fields[0], &fields[1], &fields[2], &fields[3],
        &fields[4], &fields[5], &fields[6]);
    uint32_t* outs[7] = { day, month, year, hour, minute, second, weekday };
    for (int index = 0; index < 7; ++index) {
        if (outs[index])
            *outs[index] = uint32_t(fields[index]);
    }
}

int32_t VDate::compare(const VDate* a, const VDate* b)
{
    if (a->m_seconds < b->m_seconds)
        return -1;
    if (a->m_seconds > b->m_seconds)
        return 1;
    // Also reached with a NaN, where both comparisons are false. A 0 therefore does not imply that
    // isEqual holds.
    return 0;
}

VSmartPtr<VString> VDate::RFC1123String() const
{
    uint32_t day, month, year, hour, minute, second, weekday;
    // Must be UTC because the text ends in a literal GMT. The fields are whole numbers, so any
    // fraction of a second is lost in the text.
    getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
    return VString::stringWithCStringFormat("%s, %d %s %d %02d:%02d:%02d GMT", weekdayName(weekday), int(day),
        monthName(month), int(year), int(hour), int(minute), int(second));
}

NSDate* VDate::NSDateValue() const
{
    // The result is autoreleased, so a caller that keeps it beyond the current pool must retain
    // it.
    return static_cast<NSDate*>(NSDate::createWithTimeIntervalSince1970(m_seconds)->autorelease());
}

bool VDate::isEqual(const VObject* other) const
{
    const VDate* date = vCast<VDate>(other);
    return date && date->m_seconds == m_seconds;
}

uint64_t VDate::hash() const
{
    // The two zeros are equal dates, so they must hash alike.
    if (m_seconds == 0)
        return 0;
    uint64_t bits;
    // Copies the bit pattern without breaking aliasing rules. Apart from the zeros handled above,
    // equal doubles have equal bits, which keeps hash in step with isEqual.
    memcpy(&bits, &m_seconds, sizeof bits);
    return bits;
}

VSmartPtr<VString> VDate::description() const
{
    uint32_t day, month, year, hour, minute, second, weekday;
    // Local time, so the same date can read differently on machines in different time zones.
    getComponents(false, &day, &month, &year, &hour, &minute, &second, &weekday);
    return VString::stringWithCStringFormat("VDate: %s %d %s %04d %02d:%02d:%02d", weekdayName(weekday), int(day),
        monthName(month), int(year), int(hour), int(minute), int(second));
}

// No autorelease here, unlike NSDateValue, so the two results differ in ownership.
NSObject* VDate::toNSObject() const { return NSDate::createWithTimeIntervalSince1970(m_seconds); }
