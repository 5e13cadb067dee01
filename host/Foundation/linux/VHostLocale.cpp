/*
 * Turns the POSIX locale variables into ICU locale identifiers, language tags and a time zone
 * name. A locale name is stripped and checked, then canonicalized by ICU, and for the language
 * list converted once more into a tag. Every step answers an unusable name with an empty string,
 * which the language list skips and the current locale replaces with en_US_POSIX. The environment
 * is read anew on each call.
 */
#include "host/Foundation/VHostLocale.h"

#include <unicode/ucal.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Locale names are short; anything longer is not one and is not handed to ICU.
constexpr size_t kLocaleNameLimit = 64;
// "LANGUAGE" lists a handful of languages; more than this is not a preference.
constexpr size_t kLanguageListLimit = 32;

std::string environmentValue(const char* name)
{
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

bool isLocaleCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The language, territory and script of a POSIX name, its code set and
// modifier dropped; empty for the C and POSIX locales and for other text.
std::string languageAndTerritory(const std::string& name)
{
    // Without a separator find_first_of gives npos and the whole name stays. "C.UTF-8" becomes "C"
    // and is refused below, while "sr_RS@latin" becomes "sr_RS" and so loses its script.
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (base.empty() || base.size() > kLocaleNameLimit || base == "C" || base == "POSIX")
        return std::string();
    if (!std::all_of(base.begin(), base.end(), isLocaleCharacter))
        return std::string();
    // The character check above also lets digits, "_" and "-" through, but a language has to begin
    // with a letter.
    if (!((base[0] >= 'a' && base[0] <= 'z') || (base[0] >= 'A' && base[0] <= 'Z')))
        return std::string();
    return base;
}

// Keeps the first position of a repeated tag, so the order of preference is that of first mention.
void appendUnique(std::vector<std::string>& list, std::string tag)
{
    if (tag.empty() || std::find(list.begin(), list.end(), tag) != list.end())
        return;
    list.push_back(std::move(tag));
}

}

std::string VHostLocale::localeIdentifierFromPOSIXName(const std::string& name)
{
    std::string base = languageAndTerritory(name);
    if (base.empty())
        return std::string();
    char canonical[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_canonicalize(base.c_str(), canonical, sizeof(canonical), &status);
    // A result that fills the buffer exactly is only a warning to ICU, not a failure, so it is
    // refused by name here.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0)
        return std::string();
    return std::string(canonical, size_t(length));
}

std::string VHostLocale::languageTagFromPOSIXName(const std::string& name)
{
    std::string identifier = localeIdentifierFromPOSIXName(name);
    if (identifier.empty())
        return std::string();
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    // The true asks for strict conversion: a field that cannot be expressed in a tag fails the
    // call instead of being left out.
    int32_t length = uloc_toLanguageTag(identifier.c_str(), tag, sizeof(tag), true, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0)
        return std::string();
    std::string result(tag, size_t(length));
    // ICU answers "und" for an identifier without a language it knows.
    if (result == "und" || result.compare(0, 4, "und-") == 0)
        return std::string();
    return result;
}

std::vector<std::string> VHostLocale::preferredLanguages()
{
    std::vector<std::string> languages;
    std::string list = environmentValue("LANGUAGE");
    size_t start = 0;
    size_t entries = 0;
    // Empty entries are skipped and not counted, so "::de::en" gives two entries. An entry that
    // yields no tag or a repeated one still counts, which bounds the number of conversions.
    while (start <= list.size() && entries < kLanguageListLimit) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start) {
            appendUnique(languages, languageTagFromPOSIXName(list.substr(start, end - start)));
            ++entries;
        }
        // For the last entry end is list.size(), so start moves past it and the loop ends.
        start = end + 1;
    }
    // LC_ALL does not hide LANG here: "it_IT" and "de_DE" give both languages. These two come
    // after the list and outside its limit.
    appendUnique(languages, languageTagFromPOSIXName(environmentValue("LC_ALL")));
    appendUnique(languages, languageTagFromPOSIXName(environmentValue("LANG")));
    return languages;
}

std::string VHostLocale::currentLocaleIdentifier()
{
    // The first variable with a value decides, even when it names no usable locale: LC_ALL=C gives
    // en_US_POSIX although LANG may be de_DE.
    for (const char* variable : { "LC_ALL", "LC_TIME", "LANG" }) {
        std::string value = environmentValue(variable);
        if (value.empty())
            continue;
        std::string identifier = localeIdentifierFromPOSIXName(value);
        return identifier.empty() ? std::string("en_US_POSIX") : identifier;
    }
    return "en_US_POSIX";
}

std::string VHostLocale::timeZoneIdentifier()
{
    std::string zone = environmentValue("TZ");
    // POSIX lets a colon precede an implementation-defined zone, as in ":Asia/Tokyo"; ICU knows
    // the name without it.
    if (!zone.empty() && zone[0] == ':')
        zone.erase(0, 1);
    if (zone.empty() || zone.size() > kLocaleNameLimit)
        return std::string();
    // UTF-8 text never needs more UTF-16 units than it has bytes, so 64 bytes and the terminating
    // zero fit. The call below relies on that zero by passing -1 as the length.
    UChar zoneUnits[kLocaleNameLimit + 1];
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(zoneUnits, int32_t(kLocaleNameLimit + 1), nullptr, zone.c_str(), int32_t(zone.size()), &status);
    if (U_FAILURE(status))
        return std::string();
    UChar canonical[128];
    UBool isSystemZone = false;
    ucal_getCanonicalTimeZoneID(zoneUnits, -1, canonical, 128, &isSystemZone, &status);
    // ICU can also accept custom offsets that are not in its zone table; those are refused. The
    // canonical name serves only for this check, and the caller gets the name as it was set.
    if (U_FAILURE(status) || !isSystemZone)
        return std::string();
    return zone;
}
