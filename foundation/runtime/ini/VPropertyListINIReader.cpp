/*
 * Reads "key=value" text into a dictionary of strings and writes a dictionary back as such text.
 * Reading splits the data into lines, skips blank lines and those starting with ";", and gives up
 * on the first line without a usable key. Writing turns keys and values into text, leaves out
 * entries the reader would not understand, and can add a header and a comment for each key. Types
 * are not kept: a number, date or array comes back as a string.
 */
#include "foundation/runtime/ini/VPropertyListINIReader.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VEnumerator.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/containers/VData.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VNumber.h"
#include "foundation/io/VFileManager.h"
#include "foundation/system/VDate.h"
#include "foundation/text/VString.h"

namespace {

const char* const kModule = "VPropertyListINI";

// The text of a value or key, or null when the kind cannot be written.
VSmartPtr<VString> textOf(const VObject* object, bool allowArray)
{
    if (!object)
        return nullptr;
    if (const VString* string = vCast<VString>(object))
        return string->copyAsString();
    if (const VNumber* number = vCast<VNumber>(object))
        return number->stringValue();
    if (const VDate* date = vCast<VDate>(object)) {
        uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
        date->getComponents(true, &day, &month, &year, &hour, &minute, &second, nullptr);
        return VString::stringWithCStringFormat("%04d-%02d-%02dT%02d:%02d:%02d", int(year), int(month), int(day),
            int(hour), int(minute), int(second));
    }
    // An array becomes its elements joined by commas, so 1 and "b" give "1,b". Elements are
    // converted with allowArray false, so a nested array makes the whole value unwritable instead
    // of being flattened.
    if (const VArray* array = vCast<VArray>(object)) {
        if (!allowArray)
            return nullptr;
        VSmartPtr<VMutableString> joined = VMutableString::string();
        for (int64_t index = 0; index < array->count(); ++index) {
            VObject* element = array->rawObjectAtIndex(index);
            VSmartPtr<VString> part = textOf(element, false);
            if (!part)
                return nullptr;
            if (index)
                joined->appendCharacter(',');
            joined->appendString(part);
        }
        return joined;
    }
    return nullptr;
}

// A carriage return counts as well: at the end of a value it would join the newline after it into
// one line break, and the reader would lose it.
bool holdsLineBreak(const VString* text)
{
    for (uint64_t index = 0; index < text->length(); ++index) {
        VUnichar unit = text->characterAtIndex(index);
        if (unit == '\r' || unit == '\n')
            return true;
    }
    return false;
}

// Whether the entry reads back as the same key and value. A key that is
// blank, holds "=" or a line break, or begins with ";" would read as
// another key, a comment or a failing line; a line break in a value would
// start a line of its own, even plant a key.
bool readsBack(const VString* key, const VString* value)
{
    // The reader trims a line before it looks for ";", so the key is tested trimmed too; " ;a"
    // would otherwise be written and come back as a comment.
    VSmartPtr<VString> trimmed = key->stringByTrimmingWhitespace();
    if (trimmed->length() == 0 || trimmed->characterAtIndex(0) == ';' || holdsLineBreak(key)
        || holdsLineBreak(value))
        return false;
    for (uint64_t index = 0; index < key->length(); ++index) {
        if (key->characterAtIndex(index) == '=')
            return false;
    }
    return true;
}

// Keeps a comment of several lines a comment: each newline is followed by ";" so the reader skips
// the continued lines too. With "\n" as line end, "a\nb" becomes "; a\n;b\n". Carriage returns are
// removed first, otherwise text with "\r\n" would get a second one when the continuation brings
// its own.
void appendComment(VMutableString* out, const VString* comment, const char* lineEnd, const char* continuation)
{
    VSmartPtr<VMutableString> text = comment->mutableCopyAsMutableString();
    text->replaceOccurrencesOfString(VSTR("\r"), VSTR(""), 0);
    text->replaceOccurrencesOfString(VSTR("\n"), VString::stringWithCString(continuation), 0);
    out->appendUTF8CString("; ");
    out->appendString(text);
    out->appendUTF8CString(lineEnd);
}

}

VSmartPtr<VPropertyListINIReader> VPropertyListINIReader::initWithData(const VSmartPtr<VData>& data)
{
    VSmartPtr<VPropertyListINIReader> reader = newObject<VPropertyListINIReader>();
    reader->m_data = data;
    return reader;
}

// Returns the reader's own dictionary, which the next parse() empties, so a caller that parses
// again loses the earlier result. Null means failure. The error's line is counted from 1 and stays
// -1 when the data is empty or cannot be decoded, as no single line is to blame then.
VSmartPtr<VDictionary> VPropertyListINIReader::parse(VPropertyListINIError* error)
{
    if (error) {
        error->line = -1;
        error->text = nullptr;
    }
    if (!m_result)
        m_result = VMutableDictionary::dictionary();
    m_result->removeAllObjects();
    if (!m_data || m_data->length() == 0) {
        logMessage(kModule, this, 3, "parsing failed due to empty data.");
        return nullptr;
    }
    VSmartPtr<VMutableString> text = VMutableString::stringWithData(m_data, kVStringEncodingUTF8);
    if (!text) {
        logMessage(kModule, this, 3, "parsing dailed due to bad data encoding.");
        return nullptr;
    }
    // Makes both kinds of line end equal, so files with mixed ends split correctly and the line
    // numbers stay right.
    text->replaceOccurrencesOfString(VSTR("\r\n"), VSTR("\n"), 0);
    VSmartPtr<VMutableArray> lines = text->componentsSeparatedByString(VSTR("\n"));
    for (int64_t index = 0; index < lines->count(); ++index) {
        const VString* line = vCast<VString>(lines->rawObjectAtIndex(index));
        VSmartPtr<VString> trimmed = line->stringByTrimmingWhitespace();
        if (trimmed->length() == 0 || trimmed->characterAtIndex(0) == ';')
            continue;
        // The first "=" divides the line, so "a = b=c" gives the key "a" and the value "b=c".
        VRange equals = line->rangeOfString(VSTR("="));
        VSmartPtr<VString> key;
        if (equals.location != VNotFound && equals.location > 0)
            key = line->substringToIndex(equals.location)->stringByTrimmingWhitespace();
        // Catches a line without "=", one that begins with it, and one with only blanks before it.
        // A section heading such as "[main]" therefore fails as well.
        if (!key || key->length() == 0) {
            logMessage(kModule, this, 3, "parsing failed at line %d.", int32_t(index + 1));
            if (error) {
                error->line = index + 1;
                error->text = trimmed;
            }
            // Lines already read are dropped, so a failed parse leaves no partial result in the
            // reader.
            m_result->removeAllObjects();
            return nullptr;
        }
        // Whatever follows the "=" belongs to the value, even a ";", so "a=1 ; x" gives "1 ; x".
        // Nothing after it gives an empty string, which is a valid value.
        VSmartPtr<VString> value = line->substringFromIndex(equals.location + 1)->stringByTrimmingWhitespace();
        // A key that occurs twice keeps its last value.
        m_result->setObjectForKey(value->copyAsString(), key->copyAsString());
    }
    return m_result;
}

// Uses a reader of its own for each call, so a later parse cannot empty the returned dictionary.
VSmartPtr<VDictionary> VPropertyListINIReader::propertyListFromData(const VSmartPtr<VData>& data,
    VPropertyListINIError* error)
{
    return initWithData(data)->parse(error);
}

// Null stands for an unreadable file as well as for text that does not parse; a caller that needs
// the failing line must use propertyListFromData().
VSmartPtr<VDictionary> VPropertyListINIReader::propertyListFromFile(const VSmartPtr<VString>& path)
{
    VSmartPtr<VData> data = VData::dataWithContentsOfFile(path);
    if (!data)
        return nullptr;
    return propertyListFromData(data, nullptr);
}

// Builds the whole text in memory and returns null only when the object is not a dictionary.
// Entries that cannot be written are logged and left out, so the text may hold fewer entries than
// the dictionary.
VSmartPtr<VString> VPropertyListINIReader::textForPropertyList(const VObject* object, const VArray* keyOrder,
    const VString* header, const VDictionary* keyComments, bool useCRLF)
{
    const VDictionary* dictionary = vCast<VDictionary>(object);
    if (!dictionary)
        return nullptr;
    const char* lineEnd = useCRLF ? "\r\n" : "\n";
    const char* continuation = useCRLF ? "\r\n;" : "\n;";

    VSmartPtr<VMutableArray> keys = VMutableArray::array();
    // Keys named in keyOrder come first, in that order. Names the dictionary lacks are passed over
    // and repeated ones are taken once.
    if (keyOrder) {
        for (int64_t index = 0; index < keyOrder->count(); ++index) {
            VObject* key = keyOrder->rawObjectAtIndex(index);
            if (dictionary->objectForKey(key) && !keys->containsObject(key))
                keys->addObject(key);
        }
    }
    VSmartPtr<VEnumerator> enumerator = dictionary->keyEnumerator();
    while (VSmartPtr<VObject> key = enumerator->nextObject()) {
        // The remaining keys follow in the dictionary's own order, so an incomplete keyOrder loses
        // no entry. Without a keyOrder the test for duplicates is not needed, as a dictionary's
        // keys are distinct.
        if (!keyOrder || !keys->containsObject(key.get()))
            keys->addObject(key.get());
    }

    VSmartPtr<VMutableString> out = VMutableString::string();
    if (header)
        appendComment(out.get(), header, lineEnd, continuation);
    // These two decide where blank lines go: before a commented entry, after one, and before the
    // first entry. With a comment "x" on the first of three entries the text is "\n;
    // x\na=1\n\nb=2\nc=3\n".
    bool first = true;
    bool previousHadComment = false;
    for (int64_t index = 0; index < keys->count(); ++index) {
        VObject* key = keys->rawObjectAtIndex(index);
        VSmartPtr<VString> keyText = textOf(key, false);
        VSmartPtr<VString> valueText = textOf(dictionary->objectForKey(key).get(), true);
        // Skipped entries leave the loop before the flags change, so they do not disturb the
        // spacing of their neighbours.
        if (!keyText || !valueText) {
            logMessage(kModule, nullptr, 3, "skipping unsupported entry %N.", key);
            continue;
        }
        if (!readsBack(keyText.get(), valueText.get())) {
            logMessage(kModule, nullptr, 3, "skipping entry %N that would not read back.", keyText.get());
            continue;
        }
        VSmartPtr<VString> comment = keyComments ? keyComments->objectForKeyAsString(key) : nullptr;
        if (comment) {
            out->appendUTF8CString(lineEnd);
            appendComment(out.get(), comment.get(), lineEnd, continuation);
        } else if (first || previousHadComment) {
            out->appendUTF8CString(lineEnd);
        }
        out->appendString(keyText);
        out->appendCharacter('=');
        out->appendString(valueText);
        out->appendUTF8CString(lineEnd);
        first = false;
        previousHadComment = comment != nullptr;
    }
    return out;
}

// The text is complete and encoded before the file manager is called, so an object that is not a
// dictionary fails without touching the file at the path.
VResult VPropertyListINIReader::writeToFile(const VObject* dictionary, const VArray* keyOrder,
    const VString* header, const VDictionary* keyComments, const VSmartPtr<VString>& path, bool useCRLF)
{
    VSmartPtr<VString> text = textForPropertyList(dictionary, keyOrder, header, keyComments, useCRLF);
    if (!text)
        return kVResultFail;
    VSmartPtr<VData> data = text->dataUsingEncoding(kVStringEncodingUTF8);
    if (!data)
        return kVResultFail;
    return VFileManager::defaultManager()->createFileAtPath(path, data);
}

V_REGISTER_CLASS(VPropertyListINIReader)
