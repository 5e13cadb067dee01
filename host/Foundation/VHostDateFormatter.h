#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A formatter of dates in the user's locale and time zone
// (VHostLocale::currentLocaleIdentifier, VHostLocale::timeZoneIdentifier),
// taken when it is made. It starts in the locale's short date style and
// short time style; a template such as "yMMMd" replaces that with the
// locale's best pattern for those fields. One thread at a time.
class VHostDateFormatter {
public:
    // Null when the locale's formats cannot be loaded.
    static std::unique_ptr<VHostDateFormatter> create();
    ~VHostDateFormatter();

    VHostDateFormatter(const VHostDateFormatter&) = delete;
    VHostDateFormatter& operator=(const VHostDateFormatter&) = delete;

    // False (the pattern unchanged) when no pattern fits the template.
    bool setFormatTemplate(const std::u16string& formatTemplate);

    // The text of the instant, seconds since 1970; false when it cannot be
    // formatted (a date outside the calendar's range, a NaN).
    bool format(double secondsSince1970, std::u16string* text) const;

    // Uses that pattern as it stands ("HH:mm"); false (the pattern
    // unchanged) for an empty or overlong one.
    bool setPattern(const std::u16string& pattern);

    // The pattern in use, in the platform's pattern syntax.
    std::u16string pattern() const;

    const std::string& localeIdentifier() const { return m_localeIdentifier; }

private:
    struct Platform;
    VHostDateFormatter(std::unique_ptr<Platform> platform, std::string localeIdentifier);

    std::unique_ptr<Platform> m_platform;
    std::string m_localeIdentifier;
};
