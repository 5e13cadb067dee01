/*
 * Converts object trees between the foundation's classes and Cocoa's, in both directions. Towards
 * Cocoa, the container conversions ask their elements for toNSObject and drop the reference they
 * were given once the new container has the element. Back from Cocoa, objectWithNSObject picks a
 * maker by the object's class, and the container makers call it again for their entries, so
 * nesting is followed by recursion. Entries without a foundation form are left out on that way. At
 * static initialization the code also registers cocoaObjectText, which uses the same conversions
 * to print Cocoa objects.
 */
#include "foundation/threads/VCocoaBridge.h"

#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/containers/VSet.h"
#include "foundation/containers/VValue.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VFormatEngine.h"
#include "foundation/text/VString.h"
#include "host/Foundation/NSArray.h"
#include "host/Foundation/NSData.h"
#include "host/Foundation/NSDate.h"
#include "host/Foundation/NSDictionary.h"
#include "host/Foundation/NSNull.h"
#include "host/Foundation/NSSet.h"
#include "host/Foundation/NSString.h"
#include "host/Foundation/NSValue.h"

#include <cstring>
#include <vector>

namespace {

// Cocoa objects handed out by toNSObject, released at the end of the scope.
class CocoaHolder {
public:
    // Takes over the caller's reference without a retain of its own, so the object must come in
    // already retained.
    explicit CocoaHolder(NSObject* object) : m_object(object) { }
    ~CocoaHolder() { NSObject::releaseIfNotNull(m_object); }
    // A copy would release the same single reference a second time.
    CocoaHolder(const CocoaHolder&) = delete;
    CocoaHolder& operator=(const CocoaHolder&) = delete;
    NSObject* get() const { return m_object; }

private:
    NSObject* m_object;
};

}

NSObject* VCocoaBridge::arrayToNSObject(const VArray* array)
{
    NSMutableArray* result = NSMutableArray::create();
    // A null container gives an empty Cocoa container, not nil; the dictionary and set conversions
    // do the same, while numbers and values answer nil.
    if (!array)
        return result;
    for (int64_t index = 0; index < array->count(); ++index) {
        VObject* element = array->rawObjectAtIndex(index);
        // An empty entry ends the conversion instead of being skipped, so the result holds just
        // the elements in front of it.
        if (!element)
            break;
        CocoaHolder converted(element->toNSObject());
        result->addObject(converted.get());
    }
    return result;
}

NSObject* VCocoaBridge::dictionaryToNSObject(const VDictionary* dictionary)
{
    NSMutableDictionary* result = NSMutableDictionary::create();
    if (!dictionary)
        return result;
    VDictionaryCursor cursor(dictionary, true);
    VObject* key;
    VObject* value;
    while (cursor.nextPair(key, value)) {
        // Unlike in the array conversion, an incomplete pair is passed over and the walk goes on.
        if (!key || !value)
            continue;
        CocoaHolder cocoaKey(key->toNSObject());
        CocoaHolder cocoaValue(value->toNSObject());
        // An entry whose key or value has no Cocoa form cannot be carried.
        result->setObjectForKey(cocoaValue.get(), cocoaKey.get());
    }
    return result;
}

NSObject* VCocoaBridge::setToNSObject(const VSet* set)
{
    NSMutableSet* result = NSMutableSet::create();
    if (!set)
        return result;
    VSmartPtr<VMutableArray> members = set->allObjects();
    // The members are tested in the loop condition, so an empty answer from allObjects leaves an
    // empty set as the result.
    for (int64_t index = 0; members && index < members->count(); ++index) {
        CocoaHolder converted(members->rawObjectAtIndex(index)->toNSObject());
        result->addObject(converted.get());
    }
    return result;
}

NSObject* VCocoaBridge::numberToNSObject(const VNumber* number)
{
    if (!number)
        return nullptr;
    // The stored type picks the maker, so that the Cocoa number keeps the kind and width of the
    // value. A 64-bit integer made with createWithLongLong has the type code "q", which
    // numberWithNSNumber turns back into a 64-bit number.
    switch (number->numberType()) {
    case VNumber::kTypeBool:
        return NSNumber::createWithBool(number->boolValue());
    case VNumber::kTypeInt32:
        return NSNumber::createWithInt(number->intValue());
    case VNumber::kTypeInt64:
        return NSNumber::createWithLongLong(number->longLongValue());
    case VNumber::kTypeFloat:
        return NSNumber::createWithFloat(number->floatValue());
    case VNumber::kTypeDouble:
        return NSNumber::createWithDouble(number->doubleValue());
    case VNumber::kTypeUInt32:
        return NSNumber::createWithUnsignedInt(number->unsignedIntValue());
    case VNumber::kTypeUInt64:
        return NSNumber::createWithUnsignedLongLong(number->unsignedLongLongValue());
    default:
        return nullptr;
    }
}

NSObject* VCocoaBridge::dataToNSObject(const void* bytes, uint64_t length)
{
    return NSData::createWithBytes(bytes, length);
}

NSObject* VCocoaBridge::dateToNSObject(double secondsSince1970)
{
    return NSDate::createWithTimeIntervalSince1970(secondsSince1970);
}

NSObject* VCocoaBridge::valueToNSObject(const VValue* value)
{
    if (!value)
        return nullptr;
    std::vector<uint8_t> bytes(value->byteCount());
    // A value of zero bytes has no buffer to fill, and data() of an empty vector may be null.
    if (!bytes.empty())
        value->getValue(bytes.data());
    return NSValue::createWithBytes(bytes.data(), bytes.size(), value->objCType());
}

// The null object is shared; the retain gives the caller a reference to release, as with the other
// conversions.
NSObject* VCocoaBridge::nullToNSObject() { return NSNull::null()->retain(); }

NSObject* VCocoaBridge::stringToNSObject(const char16_t* characters, uint64_t length)
{
    // Without characters the length is forced to 0, so a stray length cannot cause a read through
    // null.
    return NSString::createWithCharacters(characters, characters ? length : 0);
}

NSObject* VCocoaBridge::autoreleasedNSObject(const VObject* object)
{
    if (!object)
        return nullptr;
    // toNSObject answers a retained object; autorelease hands that reference to the current pool.
    // The caller must not release the result, and must retain it to keep it beyond the pool.
    NSObject* converted = object->toNSObject();
    return converted ? converted->autorelease() : nullptr;
}

VSmartPtr<VObject> VCocoaBridge::objectWithNSObject(const NSObject* object)
{
    if (!object)
        return nullptr;
    if (auto dictionary = dynamic_cast<const NSDictionary*>(object))
        return dictionaryWithNSDictionary(dictionary);
    // NSNumber is a kind of NSValue, so this test must stay ahead of the one for NSValue.
    // Otherwise numbers would come back as plain values and never reach numberWithNSNumber.
    if (auto number = dynamic_cast<const NSNumber*>(object))
        return numberWithNSNumber(number);
    if (auto string = dynamic_cast<const NSString*>(object))
        return stringWithNSString(string);
    if (auto array = dynamic_cast<const NSArray*>(object))
        return arrayWithNSArray(array);
    if (auto data = dynamic_cast<const NSData*>(object))
        return dataWithNSData(data);
    if (auto date = dynamic_cast<const NSDate*>(object))
        return dateWithNSDate(date);
    if (auto set = dynamic_cast<const NSSet*>(object))
        return setWithNSSet(set);
    if (auto value = dynamic_cast<const NSValue*>(object))
        return valueWithNSValue(value);
    // NSNull has a single instance, so comparing the pointer is enough.
    if (object == NSNull::null())
        return VNull::null();
    // The container makers drop an entry that ends here, and cocoaObjectText falls back to
    // printing its address.
    return nullptr;
}

VSmartPtr<VDictionary> VCocoaBridge::dictionaryWithNSDictionary(const NSDictionary* dictionary)
{
    if (!dictionary)
        return nullptr;
    VSmartPtr<VMutableDictionary> collected = VMutableDictionary::dictionary();
    for (uint64_t index = 0; index < dictionary->count(); ++index) {
        VSmartPtr<VObject> key = objectWithNSObject(dictionary->keyAtIndex(index));
        VSmartPtr<VObject> value = objectWithNSObject(dictionary->objectAtIndex(index));
        // A dictionary holds no empty keys or values: an entry without a
        // foundation form is left out.
        if (key && value)
            collected->setObjectForKey(value, key);
    }
    return VDictionary::initWithStorageOf(collected->storage());
}

VSmartPtr<VNumber> VCocoaBridge::numberWithNSNumber(const NSNumber* number)
{
    if (!number)
        return nullptr;
    const char* type = number->objCType();
    if (strcmp(type, "i") == 0)
        return VNumber::numberWithInt(number->intValue());
    if (strcmp(type, "q") == 0)
        return VNumber::numberWithLong(number->longLongValue());
    // Cocoa's boolean numbers report "c", the code of a char, so the two cannot be told apart
    // here: a number made from the char 5 also becomes the boolean true.
    if (strcmp(type, "c") == 0 || strcmp(type, "B") == 0)
        return VNumber::numberWithBool(number->boolValue());
    if (strcmp(type, "I") == 0)
        return VNumber::numberWithUnsignedInt(number->unsignedIntValue());
    if (strcmp(type, "Q") == 0)
        return VNumber::numberWithUnsignedLongLong(number->unsignedLongValue());
    if (strcmp(type, "f") == 0)
        return VNumber::numberWithFloat(number->floatValue());
    if (strcmp(type, "d") == 0)
        return VNumber::numberWithDouble(number->doubleValue());
    // Codes not listed above end here, such as "s" for a short. Inside a container such a number
    // is left out with its entry.
    return nullptr;
}

VSmartPtr<VString> VCocoaBridge::stringWithNSString(const NSString* string)
{
    if (!string)
        return nullptr;
    return VString::stringWithCFString(VCFStringView { string->characters(), string->length() });
}

VSmartPtr<VArray> VCocoaBridge::arrayWithNSArray(const NSArray* array)
{
    if (!array)
        return nullptr;
    // Two lists run in step: collected owns the converted elements, items holds the plain pointers
    // that the array's constructor takes.
    std::vector<VSmartPtr<VObject>> collected;
    std::vector<VObject*> items;
    collected.reserve(array->count());
    items.reserve(array->count());
    for (uint64_t index = 0; index < array->count(); ++index) {
        VSmartPtr<VObject> element = objectWithNSObject(array->objectAtIndex(index));
        // Arrays hold no empty entries: an element without a foundation form
        // is left out and the others keep their order.
        if (!element)
            continue;
        // The pointer must be taken before the move, which leaves element empty.
        items.push_back(element.get());
        collected.push_back(std::move(element));
    }
    // collected has to live until the constructor has run, because items owns nothing.
    return VSmartPtr<VArray>(new VArray(items.data(), items.size()));
}

VSmartPtr<VData> VCocoaBridge::dataWithNSData(const NSData* data)
{
    if (!data)
        return nullptr;
    return VData::dataWithBytes(data->bytes(), data->length());
}

VSmartPtr<VDate> VCocoaBridge::dateWithNSDate(const NSDate* date) { return VDate::dateWithNSDate(date); }

VSmartPtr<VSet> VCocoaBridge::setWithNSSet(const NSSet* set)
{
    if (!set)
        return nullptr;
    // The same pair of lists as in arrayWithNSArray: the holders keep the members alive while the
    // set is built from the plain pointers.
    std::vector<VSmartPtr<VObject>> collected;
    std::vector<VObject*> items;
    for (uint64_t index = 0; index < set->count(); ++index) {
        VSmartPtr<VObject> member = objectWithNSObject(set->objectAtIndex(index));
        if (!member)
            continue;
        items.push_back(member.get());
        collected.push_back(std::move(member));
    }
    return VSmartPtr<VSet>(new VSet(items.data(), items.size()));
}

VSmartPtr<VValue> VCocoaBridge::valueWithNSValue(const NSValue* value)
{
    if (!value)
        return nullptr;
    return VValue::valueWithBytes(value->bytes(), value->size(), value->objCType());
}

namespace {

// What "%@" prints: a Cocoa string's own text; for any other Cocoa object the
// description of its foundation equivalent, or its class-less address when it
// has none.
VSmartPtr<VString> cocoaObjectText(const void* pointer)
{
    // The pointer must really lead to an NSObject, since the cast from void is unchecked and
    // dynamic_cast then reads the object's type. Null passes through both conversions and ends at
    // the address text.
    const NSObject* object = static_cast<const NSObject*>(pointer);
    if (const NSString* string = dynamic_cast<const NSString*>(object))
        return VCocoaBridge::stringWithNSString(string);
    if (VSmartPtr<VObject> equivalent = VCocoaBridge::objectWithNSObject(object))
        return equivalent->description();
    return VString::stringWithCStringFormat("<NSObject: %p>", pointer);
}

// The comma expression makes the registration run as part of initializing this constant; the value
// true itself carries nothing. Text formatted by static initializers that run earlier does not get
// cocoaObjectText yet.
const bool s_cocoaObjectTextInstalled = (setPlatformObjectTextFunction(cocoaObjectText), true);

}
