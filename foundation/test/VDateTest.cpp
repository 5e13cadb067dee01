/*
 * Covers date values: conversion between the 1970, 1904 and 2001 epochs, comparison, calendar
 * fields, the RFC 1123 text form in both directions and the bridge to Cocoa dates. Expected values
 * are mostly seconds since 1970, so the tests do not depend on the local zone. The exception is
 * description(), for which the test switches TZ to UTC and back. Checks against the current clock
 * allow a second or two of drift.
 */
#include "foundation/system/VDate.h"

#include "foundation/text/VString.h"
#include "host/Foundation/NSDate.h"
#include "host/Foundation/NSObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Shows a missing string as a marker, so that a comparison fails instead of dereferencing null.
std::string utf8(const VSmartPtr<VString>& text) { return text ? text->UTF8String() : "(none)"; }

VSmartPtr<VDate> parse(const char* text) { return VDate::dateWithRFC1123String(VString::stringWithCString(text)); }

TEST(VDateTest, EpochsAndMakers)
{
    // 2001 begins 11323 days after 1970, and 11323 * 86400 is 978307200.
    EXPECT_EQ(VDate::dateWithTimeIntervalSinceReferenceDate(0)->timeIntervalSince1970(), 978307200);
    VSmartPtr<VDate> date1904 = VDate::dateWithTimeIntervalSince1904(0);
    // 1904 begins 24107 days before 1970, hence the negative value.
    EXPECT_EQ(date1904->timeIntervalSince1970(), -2082844800);
    EXPECT_EQ(date1904->timeIntervalSince1904(), 0);
    EXPECT_EQ(VDate::dateWithTimeIntervalSince1970(978307201)->timeIntervalSinceReferenceDate(), 1);
    EXPECT_EQ(referenceDateOffset(), 978307200.0);
    // time() drops the fraction of the second and the two clocks are read one after the other, so
    // the values may differ slightly.
    EXPECT_NEAR(timeIntervalSinceReferenceDate(), double(time(nullptr)) - 978307200.0, 2.0);
    EXPECT_NEAR(double(microsecondsSinceReferenceDate()) / 1e6, timeIntervalSinceReferenceDate(), 1.0);
    EXPECT_NEAR(VDate::date()->timeIntervalSinceNow(), 0, 1.0);
    EXPECT_NEAR(VDate::dateWithTimeIntervalSinceNow(100)->timeIntervalSinceNow(), 100, 1.0);
    EXPECT_GT(VDate::distantFuture()->timeIntervalSinceNow(), 1e20);
    VSmartPtr<VDate> a = VDate::dateWithTimeIntervalSince1970(10);
    EXPECT_EQ(a->dateByAddingTimeInterval(2.5)->timeIntervalSince1970(), 12.5);
    // The argument is subtracted from the receiver: 10 - 4.
    EXPECT_EQ(a->timeIntervalSinceDate(VDate::dateWithTimeIntervalSince1970(4).get()), 6);
    // The arguments run day, month, year, hour, minute, second; the final true selects UTC.
    EXPECT_EQ(VDate::dateWithComponents(6, 11, 1994, 8, 49, 37, true)->timeIntervalSince1970(), 784111777);
}

TEST(VDateTest, EqualityHashCompareAndCopy)
{
    VSmartPtr<VDate> a = VDate::dateWithTimeIntervalSince1970(1234.5);
    VSmartPtr<VDate> b = VDate::dateWithTimeIntervalSince1970(1234.5);
    VSmartPtr<VDate> later = VDate::dateWithTimeIntervalSince1970(1235);
    VSmartPtr<VDate> nan = VDate::dateWithTimeIntervalSince1970(NAN);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_TRUE(a->isEqualToDate(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(later.get()));
    EXPECT_FALSE(a->isEqual(VString::stringWithCString("1234.5").get()));
    // A NaN is unequal even to itself, so a date holding one does not equal itself either.
    EXPECT_FALSE(nan->isEqualToDate(nan.get()));
    EXPECT_EQ(VDate::compare(a.get(), later.get()), -1);
    EXPECT_EQ(VDate::compare(later.get(), a.get()), 1);
    EXPECT_EQ(VDate::compare(a.get(), b.get()), 0);
    // NaN is neither smaller nor larger, so compare() answers 0. A result of 0 therefore does not
    // prove that two dates are equal.
    EXPECT_EQ(VDate::compare(a.get(), nan.get()), 0);
    // Dates do not support copying: both calls answer null, which callers must expect.
    EXPECT_EQ(a->copy(), nullptr);
    EXPECT_EQ(a->mutableCopy(), nullptr);
}

TEST(VDateTest, ComponentsAndTexts)
{
    // Monday 2 March 2020 13:04:05 UTC.
    VSmartPtr<VDate> date = VDate::dateWithComponents(2, 3, 2020, 13, 4, 5, true);
    // The weekday starts at 9, which no weekday uses, so a field left unwritten would be noticed.
    // Monday counts as 1.
    uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, weekday = 9;
    date->getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
    EXPECT_EQ(day, 2u);
    EXPECT_EQ(month, 3u);
    EXPECT_EQ(year, 2020u);
    EXPECT_EQ(hour, 13u);
    EXPECT_EQ(minute, 4u);
    EXPECT_EQ(second, 5u);
    EXPECT_EQ(weekday, 1u);
    // A caller may pass null for fields it does not need; here that is all of them.
    date->getComponents(true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The day is written without a leading zero, while the time fields have two digits.
    EXPECT_EQ(utf8(date->RFC1123String()), "Mon, 2 Mar 2020 13:04:05 GMT");
    EXPECT_EQ(utf8(VDate::dateWithTimeIntervalSince1970(0)->RFC1123String()), "Thu, 1 Jan 1970 00:00:00 GMT");

    const char* saved = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string savedZone = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ, since description() prints local time.
    tzset();
    EXPECT_EQ(utf8(date->description()), "VDate: Mon 2 Mar 2020 13:04:05");
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // The checks above are EXPECT and not ASSERT, so a failure still reaches this restoring code
    // and later tests keep their zone.
    tzset();
}

TEST(VDateTest, RFC1123Parsing)
{
    struct Case {
        const char* text;
        double seconds; // NAN: rejected.
    };
    // The accepted rows show where the parser is lenient: extra spaces at the ends and after the
    // comma, a one-digit day, and an unknown weekday name. It is strict elsewhere: the month's
    // case, the GMT suffix, a single space after the day, a year up to 2199 and seconds up to 59,
    // so a leap second is refused.
    const Case cases[] = {
        { "Sun, 6 Nov 1994 08:49:37 GMT", 784111777 },
        { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
        { "  Sun,   06 Nov 1994 08:49:37 GMT  ", 784111777 },
        { "Xyz, 6 Nov 1994 08:49:37 GMT", 784111777 },
        { "Sun, 6 Nov 1994 08:49:37 UTC", NAN },
        { "Sun 6 Nov 1994 08:49:37 GMT", NAN },
        { "Sun, 6 nov 1994 08:49:37 GMT", NAN },
        { "Sun, 6 Nov 2200 08:49:37 GMT", NAN },
        { "Sun, 6 Nov 2199 08:49:37 GMT", 7253311777 },
        { "Sun, 0 Nov 1994 08:49:37 GMT", NAN },
        { "Sun, 32 Nov 1994 08:49:37 GMT", NAN },
        { "Sun, 6 Nov 1994 24:00:00 GMT", NAN },
        { "Sun, 6 Nov 1994 08:60:00 GMT", NAN },
        { "Sun, 6 Nov 1994 08:49:60 GMT", NAN },
        { "Sun, 6 Nov 1994 08:49 GMT", NAN },
        { "Sun, 6 Nov 1994 08:49:37:00 GMT", NAN },
        { "Sun, 6  Nov 1994 08:49:37 GMT", NAN },
        { "Sun, 6 Nov 1994 08:49:37 GMT extra", NAN },
        { "Sun, 6, Nov 1994 08:49:37 GMT", NAN },
        { "Sun, x Nov 1994 08:49:37 GMT", NAN },
        { "Sun, 6 Nov -1 08:49:37 GMT", NAN },
        { "", NAN },
    };
    for (const Case& c : cases) {
        VSmartPtr<VDate> date = parse(c.text);
        // NaN marks a text that must be rejected. It has to be tested with isnan, because
        // comparing it with NAN is false.
        if (std::isnan(c.seconds)) {
            EXPECT_EQ(date, nullptr) << c.text;
        } else {
            ASSERT_TRUE(date) << c.text;
            EXPECT_EQ(date->timeIntervalSince1970(), c.seconds) << c.text;
        }
    }
    EXPECT_EQ(VDate::dateWithRFC1123String(nullptr), nullptr);
}

TEST(VDateTest, RFC1123RoundTrip)
{
    // The values include the leap day 29 February 2000, the last seconds of 2099 and 2199, the
    // latter being the latest the parser accepts, and a day before 1970.
    const double instants[] = { 0, 784111777, 951782400, 1583154245, 4102444799, 7258118399, -86400 };
    for (double seconds : instants) {
        VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSince1970(seconds);
        VSmartPtr<VDate> back = VDate::dateWithRFC1123String(date->RFC1123String());
        ASSERT_TRUE(back) << utf8(date->RFC1123String());
        EXPECT_EQ(back->timeIntervalSince1970(), seconds) << utf8(date->RFC1123String());
    }
}

TEST(VDateTest, CocoaDate)
{
    VSmartPtr<VDate> date = VDate::dateWithTimeIntervalSince1970(1234.25);
    NSObject* converted = date->toNSObject();
    auto cocoa = dynamic_cast<NSDate*>(converted);
    ASSERT_TRUE(cocoa);
    EXPECT_EQ(cocoa->timeIntervalSince1970(), 1234.25);
    EXPECT_EQ(VDate::dateWithNSDate(cocoa)->timeIntervalSince1970(), 1234.25);
    // toNSObject() hands its caller a reference, which must be released here. NSDateValue() below
    // returns an autoreleased object instead.
    converted->release();
    uint64_t before = NSAutoreleasePool::pendingCount();
    {
        NSAutoreleasePool pool;
        EXPECT_EQ(date->NSDateValue()->timeIntervalSince1970(), 1234.25);
        // Exactly one object waits in the pool. It goes when the scope closes, which brings the
        // count back to its earlier value.
        EXPECT_EQ(NSAutoreleasePool::pendingCount(), before + 1);
    }
    EXPECT_EQ(NSAutoreleasePool::pendingCount(), before);
    EXPECT_EQ(VDate::dateWithNSDate(nullptr), nullptr);
}

}
