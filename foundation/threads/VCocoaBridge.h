#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VGeometry.h"
#include "host/Foundation/NSGeometry.h"

#include <cstdint>

class NSArray;
class NSData;
class NSDate;
class NSDictionary;
class NSNumber;
class NSObject;
class NSSet;
class NSString;
class NSValue;
class NSAttributedString;
class VArray;
class VData;
class VDate;
class VDictionary;
class VNumber;
class VSet;
class VString;
class VValue;

// The two-way conversion between the foundation's objects and the Cocoa
// objects of the host layer. The classes' own conversions (toNSObject, the
// makers from Cocoa objects) call these. Conversions to Cocoa answer an object
// retained for the caller; conversions to the foundation answer an empty
// holder for nil and for what they do not know. Conversions touch only their
// arguments and may run on any thread.
class VCocoaBridge {
public:
    // Foundation to Cocoa; each answer is retained for the caller.
    // The element conversions stop at the first element without a Cocoa form.
    static NSObject* arrayToNSObject(const VArray* array);
    static NSObject* dictionaryToNSObject(const VDictionary* dictionary);
    static NSObject* setToNSObject(const VSet* set);
    // nil for a type without a Cocoa number.
    static NSObject* numberToNSObject(const VNumber* number);
    static NSObject* dataToNSObject(const void* bytes, uint64_t length);
    static NSObject* dateToNSObject(double secondsSince1970);
    static NSObject* valueToNSObject(const VValue* value);
    static NSObject* nullToNSObject();
    static NSObject* stringToNSObject(const char16_t* characters, uint64_t length);

    // toNSObject, autoreleased.
    static NSObject* autoreleasedNSObject(const VObject* object);

    // Cocoa to foundation, by the first Cocoa class the object is a kind of:
    // dictionary, number, string, array, data, date, set, value, null.
    static VSmartPtr<VObject> objectWithNSObject(const NSObject* object);
    static VSmartPtr<VDictionary> dictionaryWithNSDictionary(const NSDictionary* dictionary);
    // By the number's type code; empty for a code without a foundation type.
    static VSmartPtr<VNumber> numberWithNSNumber(const NSNumber* number);
    static VSmartPtr<VString> stringWithNSString(const NSString* string);
    // An element without a counterpart becomes an empty entry at its place.
    static VSmartPtr<VArray> arrayWithNSArray(const NSArray* array);
    static VSmartPtr<VData> dataWithNSData(const NSData* data);
    static VSmartPtr<VDate> dateWithNSDate(const NSDate* date);
    static VSmartPtr<VSet> setWithNSSet(const NSSet* set);
    static VSmartPtr<VValue> valueWithNSValue(const NSValue* value);

    // Geometry: doubles are copied, integers become doubles exactly, doubles
    // become integers truncated toward zero.
    static CGPoint toCGPoint(const VPoint& point) { return CGPoint { point.x, point.y }; }
    static CGSize toCGSize(const VSize& size) { return CGSize { size.width, size.height }; }
    static CGRect toCGRect(const VRect& rect) { return CGRect { { rect.x, rect.y }, { rect.width, rect.height } }; }
    static CGPoint toCGPoint(const VIntPoint& point) { return CGPoint { double(point.x), double(point.y) }; }
    static CGSize toCGSize(const VIntSize& size) { return CGSize { double(size.width), double(size.height) }; }
    static CGRect toCGRect(const VIntRect& rect)
    {
        return CGRect { { double(rect.x), double(rect.y) }, { double(rect.width), double(rect.height) } };
    }
    static VPoint pointFromCGPoint(const CGPoint& point) { return VPoint { point.x, point.y }; }
    static VSize sizeFromCGSize(const CGSize& size) { return VSize { size.width, size.height }; }
    static VRect rectFromCGRect(const CGRect& rect)
    {
        return VRect { rect.origin.x, rect.origin.y, rect.size.width, rect.size.height };
    }
    static VIntPoint intPointFromCGPoint(const CGPoint& point) { return VIntPoint { int64_t(point.x), int64_t(point.y) }; }
    static VIntSize intSizeFromCGSize(const CGSize& size)
    {
        return VIntSize { int64_t(size.width), int64_t(size.height) };
    }
    static VIntRect intRectFromCGRect(const CGRect& rect)
    {
        return VIntRect { int64_t(rect.origin.x), int64_t(rect.origin.y), int64_t(rect.size.width),
            int64_t(rect.size.height) };
    }
};
