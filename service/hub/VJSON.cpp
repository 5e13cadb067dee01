/*
 * Reads JSON text into value objects by recursive descent and writes value objects back as compact
 * JSON text. To read, parse makes an instance over the text, and parseValue picks the string,
 * object, array or scalar reader by the next character; the container readers call parseValue
 * again for what they hold. The readers share m_position, left just past the consumed text on
 * success, and m_depth, the number of open containers. A failure is -1 and goes straight up, so
 * parse hands out no partial tree. The writer keeps no instance state: writeValue recurses with
 * its depth as an argument and appends to one output string.
 */
#include "service/hub/VJSON.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNull.h"
#include "foundation/containers/VNumber.h"
#include "foundation/text/VString.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kModule = "VJSON";

// Tab, line feed, carriage return and space. Anything else, a no-break space for example, is taken
// as the start of a value and refused by parseScalar, whose run is then empty.
bool isJSONWhitespace(uint16_t c)
{
    return c == 9 || c == 10 || c == 13 || c == 32;
}

// The set is wide enough for literals, signs, fractions and exponents, so "1e-5" is one run. What
// the run means is decided in parseScalar only after it has been collected whole.
bool isScalarCharacter(uint16_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-'
        || c == '.';
}

// Returns -1 for a character that is no hexadecimal digit, which parseString uses to refuse the
// escape.
int hexValue(uint16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A whole run as a base-10 integer of the signed 64-bit range.
bool readInteger(const std::string& run, int64_t* value)
{
    if (run.empty())
        return false;
    // A sign alone is no number, so at least one digit must follow it. "+5" is accepted and reads
    // as 5.
    size_t i = (run[0] == '-' || run[0] == '+') ? 1 : 0;
    if (i == run.size())
        return false;
    for (size_t j = i; j < run.size(); ++j) {
        if (run[j] < '0' || run[j] > '9')
            return false;
    }
    // strtoll sets errno only on a failure, so a value left from an earlier call would otherwise
    // look like an overflow. 9223372036854775808, one above the range, gives ERANGE and is then
    // read as a double by parseScalar.
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(run.c_str(), &end, 10);
    if (errno == ERANGE || end != run.c_str() + run.size())
        return false;
    *value = int64_t(parsed);
    return true;
}

}

// The caller must have checked atEnd first; the position is not tested here.
uint16_t VJSON::current() const
{
    return m_text->characterAtIndex(uint64_t(m_position));
}

VResult VJSON::parse(const VString* text, VSmartPtr<VObject>* object)
{
    // Cleared before any check, so the caller holds null after each failure and never an earlier
    // result.
    if (object)
        *object = nullptr;
    // Positions are signed 32-bit code-unit indexes.
    if (!text || text->length() > uint64_t(INT32_MAX))
        return -1;
    // A new reader for each call keeps position and depth apart between callers. The const_cast is
    // there because the smart pointer takes a non-const string; the reader only reads from it.
    VSmartPtr<VJSON> reader = newObject<VJSON>();
    reader->m_text = VSmartPtr<VString>(const_cast<VString*>(text));
    reader->m_length = int32_t(text->length());
    VSmartPtr<VObject> value;
    if (reader->parseText(&value).isFailure())
        return -1;
    if (object)
        *object = value;
    return 0;
}

// A null pointer means that the text was refused. The text "null" is a success and gives the VNull
// object instead.
VSmartPtr<VObject> VJSON::objectFromString(const VString* text)
{
    VSmartPtr<VObject> object;
    if (parse(text, &object).isFailure())
        return nullptr;
    return object;
}

// Starts over at the first character of the text that parse has set. A reader that was given no
// text has length 0, so the call ends with -1.
VResult VJSON::parseText(VSmartPtr<VObject>* object)
{
    m_position = 0;
    m_depth = 0;
    // Whatever follows the top-level value is not examined.
    return parseValue(object);
}

void VJSON::skipWhitespace()
{
    while (!atEnd() && isJSONWhitespace(current()))
        ++m_position;
}

// object must not be null: the readers store through it on success and leave it alone on failure.
// Whitespace is skipped before the value only, so the callers skip what comes after it.
VResult VJSON::parseValue(VSmartPtr<VObject>* object)
{
    skipWhitespace();
    if (atEnd())
        return -1;
    switch (current()) {
    case '"':
        return parseString(object);
    case '{':
    case '[': {
        // m_depth counts the containers already open, so 512 nested arrays are read and the 513th
        // is refused. This bounds the recursion on the stack, whatever the length of the text.
        if (m_depth >= kMaximumDepth)
            return -1;
        ++m_depth;
        VResult result = current() == '{' ? parseObject(object) : parseArray(object);
        // Taken back on failure as well as on success, so that siblings do not add up: "[[],[]]"
        // reaches depth 2, not 3.
        --m_depth;
        return result;
    }
    default:
        return parseScalar(object);
    }
}

// Entered with the position on the opening quote. Characters other than the quote and the
// backslash are copied as they are, so a raw line break inside a string is accepted.
VResult VJSON::parseString(VSmartPtr<VObject>* object)
{
    ++m_position;
    if (atEnd())
        return -1;
    VSmartPtr<VMutableString> string = VMutableString::string();
    while (!atEnd()) {
        uint16_t c = current();
        if (c == '"') {
            ++m_position;
            *object = string;
            return 0;
        }
        if (c == '\\') {
            ++m_position;
            if (atEnd())
                return -1;
            uint16_t escaped = current();
            switch (escaped) {
            case 'n':
                string->appendCharacter(10);
                break;
            case 'r':
                string->appendCharacter(13);
                break;
            case 't':
                string->appendCharacter(9);
                break;
            case 'b':
                string->appendCharacter(8);
                break;
            case 'f':
                string->appendCharacter(12);
                break;
            case 'u': {
                // The position is on the "u", so four digits need at least five units from here to
                // the end. With a length of 10 and the position at 5, the last digit is at index 9
                // and the escape just fits.
                if (m_length - m_position <= 4)
                    return -1;
                uint32_t unit = 0;
                for (int32_t k = 1; k <= 4; ++k) {
                    int digit = hexValue(m_text->characterAtIndex(uint64_t(m_position + k)));
                    // An escape that is not four hexadecimal digits is not a character.
                    if (digit < 0)
                        return -1;
                    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0x0E,
                    // 0xE9. A surrogate pair arrives as two escapes and is stored as two UTF-16
                    // units, one per escape.
                    unit = (unit << 4) | uint32_t(digit);
                }
                string->appendCharacter(VUnichar(unit));
                // Stops on the last digit; the common step at the end of the loop moves past it.
                m_position += 4;
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves. An
            // unknown escape is not an error: the backslash is dropped and the character kept.
            default:
                string->appendCharacter(escaped);
                break;
            }
        } else {
            string->appendCharacter(c);
        }
        ++m_position;
    }
    // The text ended before the closing quote, and what was collected is dropped.
    return -1;
}

VResult VJSON::parseObject(VSmartPtr<VObject>* object)
{
    ++m_position;
    skipWhitespace();
    if (atEnd())
        return -1;
    VSmartPtr<VMutableDictionary> dictionary = VMutableDictionary::dictionary();
    if (current() == '}') {
        ++m_position;
        *object = dictionary;
        return 0;
    }
    for (;;) {
        VSmartPtr<VObject> key;
        // The key is read like any other value, so numbers and literals pass as keys. After a
        // trailing comma this call meets the "}", finds no scalar there and fails, so {"a":1,} is
        // refused.
        if (parseValue(&key).isFailure())
            return -1;
        skipWhitespace();
        if (atEnd() || current() != ':')
            return -1;
        ++m_position;
        VSmartPtr<VObject> value;
        if (parseValue(&value).isFailure())
            return -1;
        dictionary->setObjectForKey(value.get(), key.get());
        skipWhitespace();
        if (atEnd())
            return -1;
        if (current() == ',') {
            ++m_position;
            continue;
        }
        if (current() == '}') {
            ++m_position;
            *object = dictionary;
            return 0;
        }
        return -1;
    }
}

VResult VJSON::parseArray(VSmartPtr<VObject>* object)
{
    ++m_position;
    skipWhitespace();
    if (atEnd())
        return -1;
    VSmartPtr<VMutableArray> array = VMutableArray::array();
    if (current() == ']') {
        ++m_position;
        *object = array;
        return 0;
    }
    for (;;) {
        VSmartPtr<VObject> element;
        if (parseValue(&element).isFailure())
            return -1;
        // Added only after the element was read whole. "[1,]" fails in the next parseValue, since
        // "]" starts no value.
        array->addObject(element.get());
        skipWhitespace();
        if (atEnd())
            return -1;
        if (current() == ',') {
            ++m_position;
            if (atEnd())
                return -1;
            continue;
        }
        if (current() == ']') {
            ++m_position;
            *object = array;
            return 0;
        }
        return -1;
    }
}

// Collects the whole run first, then tries the literals, the integer and the double in that order.
// An empty run means that the character starts no value, for example a stray comma or bracket.
VResult VJSON::parseScalar(VSmartPtr<VObject>* object)
{
    std::string run;
    while (!atEnd() && isScalarCharacter(current())) {
        run.push_back(char(current()));
        ++m_position;
    }
    if (run.empty())
        return -1;
    // The literals are compared in a lower-case copy, so "True" and "NULL" pass; the number
    // readers get the run as it was written.
    std::string lower = run;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    if (lower == "true" || lower == "false") {
        *object = VNumber::numberWithBool(lower == "true");
        return 0;
    }
    if (lower == "null") {
        *object = VNull::null();
        return 0;
    }
    int64_t integer = 0;
    if (readInteger(run, &integer)) {
        // The smallest fitting type is chosen, and writeValue later goes by that type. 2147483647
        // becomes a 32-bit number, 2147483648 a 64-bit one.
        if (integer >= INT32_MIN && integer <= INT32_MAX)
            *object = VNumber::numberWithInt(int32_t(integer));
        else
            *object = VNumber::numberWithLongLong(integer);
        return 0;
    }
    // Never fails: a run that is no number at all reads as 0.0.
    double real = 0.0;
    (void)VString::stringWithUTF8String(run.c_str())->getDoubleValue(&real);
    *object = VNumber::numberWithDouble(real);
    return 0;
}

// Drops the partial text that writeObject hands out on a failure, so a caller gets either complete
// text or null.
VSmartPtr<VString> VJSON::jsonStringFromObject(const VObject* object)
{
    VSmartPtr<VMutableString> text;
    if (writeObject(object, &text).isFailure())
        return nullptr;
    return text;
}

VResult VJSON::writeObject(const VObject* object, VSmartPtr<VMutableString>* text)
{
    VSmartPtr<VMutableString> output = VMutableString::string();
    VResult result = stringFromObject(object, output.get());
    if (text)
        *text = output;
    return result;
}

VResult VJSON::stringFromObject(const VObject* object, VMutableString* output)
{
    return writeValue(object, output, 0);
}

// Adds the quotes itself and writes a null string as an empty one. The output is plain ASCII,
// since units above 0x7F are escaped.
void VJSON::appendString(const VString* string, VMutableString* output)
{
    static const char kHex[] = "0123456789ABCDEF";
    output->appendCharacter('"');
    uint64_t length = string ? string->length() : 0;
    for (uint64_t i = 0; i < length; ++i) {
        uint16_t c = string->characterAtIndex(i);
        switch (c) {
        case 9:
            output->appendCString("\\t");
            break;
        case 10:
            output->appendCString("\\n");
            break;
        case 13:
            output->appendCString("\\r");
            break;
        case '"':
            output->appendCString("\\\"");
            break;
        case '\\':
            output->appendCString("\\\\");
            break;
        default:
            if (c > 0x7F || c < 0x20) {
                char escape[7] = { '\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                    kHex[c & 15], 0 };
                output->appendCString(escape);
            } else {
                output->appendCharacter(c);
            }
            break;
        }
    }
    output->appendCharacter('"');
}

VResult VJSON::writeValue(const VObject* object, VMutableString* output, int32_t depth)
{
    // A null pointer is written like VNull, so a missing element or value does not make the whole
    // text fail.
    if (!object || vCast<VNull>(object)) {
        output->appendCString("null");
        return 0;
    }
    if (const VString* string = vCast<VString>(object)) {
        appendString(string, output);
        return 0;
    }
    if (const VNumber* number = vCast<VNumber>(object)) {
        switch (number->numberType()) {
        case VNumber::kTypeBool:
            output->appendCString(number->boolValue() ? "true" : "false");
            return 0;
        case VNumber::kTypeInt32:
            output->appendCFormat("%d", number->intValue());
            return 0;
        case VNumber::kTypeInt64:
            output->appendCFormat("%" PRId64, number->longLongValue());
            return 0;
        case VNumber::kTypeUInt32:
            output->appendCFormat("%u", number->unsignedIntValue());
            return 0;
        case VNumber::kTypeUInt64:
            output->appendCFormat("%" PRIu64, number->unsignedLongLongValue());
            return 0;
        // Number types without a case of their own are written through their double value.
        default: {
            double real = number->doubleValue();
            // NaN and the infinities have no JSON text.
            if (!std::isfinite(real)) {
                logMessage(kModule, nullptr, 3, "don't know how to jsonize %N", const_cast<VObject*>(object));
                return -1;
            }
            output->appendCFormat("%f", real);
            return 0;
        }
        }
    }
    // Checked after the plain values, so only containers count. The outermost one has depth 0,
    // which allows 512 levels as in the reader, and a number inside the innermost is still
    // written.
    if (depth >= kMaximumDepth) {
        logMessage(kModule, nullptr, 3, "nesting too deep to jsonize");
        return -1;
    }
    if (const VArray* array = vCast<VArray>(object)) {
        output->appendCharacter('[');
        for (int64_t i = 0; i < array->count(); ++i) {
            if (i)
                output->appendCharacter(',');
            if (writeValue(array->rawObjectAtIndex(i), output, depth + 1).isFailure())
                return -1;
        }
        output->appendCharacter(']');
        return 0;
    }
    if (const VDictionary* dictionary = vCast<VDictionary>(object)) {
        output->appendCharacter('{');
        VSmartPtr<VEnumerator> keys = dictionary->keyEnumerator();
        bool first = true;
        for (VSmartPtr<VObject> key = keys->nextObject(); key; key = keys->nextObject()) {
            if (!first)
                output->appendCharacter(',');
            first = false;
            // Keys go through the same writer as values and come in the enumerator's order,
            // unsorted. A number key 1 is written without quotes, which parseObject reads back.
            if (writeValue(key.get(), output, depth + 1).isFailure())
                return -1;
            output->appendCharacter(':');
            if (writeValue(dictionary->rawObjectForKey(key.get()), output, depth + 1).isFailure())
                return -1;
        }
        output->appendCharacter('}');
        return 0;
    }
    logMessage(kModule, nullptr, 3, "don't know how to jsonize %N", const_cast<VObject*>(object));
    return -1;
}

V_REGISTER_CLASS(VJSON)
