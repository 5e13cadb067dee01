#pragma once

#include <string>
#include <vector>

// The user's languages and locale, taken from the environment as a Linux
// session sets it. The environment is read at every call, so any thread may
// call and tests may change it.
class VHostLocale {
public:
    // The user's preferred languages as language tags ("de-DE", "en"), most
    // preferred first, without duplicates: the entries of "LANGUAGE" (a list
    // separated by ":"), then the locale of "LC_ALL", then that of "LANG".
    // The C and POSIX locales name no language. Empty when none is set.
    static std::vector<std::string> preferredLanguages();

    // The locale that dates are formatted in, as a locale identifier
    // ("de_DE"): the first of "LC_ALL", "LC_TIME" and "LANG" that is set,
    // "en_US_POSIX" when none is or it is the C or POSIX locale.
    static std::string currentLocaleIdentifier();

    // A POSIX locale name ("de_DE.UTF-8@euro") as a locale identifier
    // ("de_DE") and as a language tag ("de-DE"); empty for the C and POSIX
    // locales and for names that are not locale names.
    static std::string localeIdentifierFromPOSIXName(const std::string& name);
    static std::string languageTagFromPOSIXName(const std::string& name);

    // The time zone that local times are shown in: the identifier that "TZ"
    // names when it is a known zone ("Europe/Berlin", also as
    // ":Europe/Berlin"), else empty for the system's own zone.
    static std::string timeZoneIdentifier();
};
