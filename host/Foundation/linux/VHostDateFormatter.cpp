/*
 * Formats instants through ICU's C interface, with the locale and time zone fixed when create
 * opens the formatter. Platform owns the ICU handles; the pattern generator is opened only when
 * setFormatTemplate first needs it. setFormatTemplate and setPattern change the pattern held
 * inside the ICU formatter, which format and pattern then read. Calls that receive text from ICU
 * start with 64 units and try once more at the length ICU asks for.
 */
#include "host/Foundation/VHostDateFormatter.h"

#include "host/Foundation/VHostLocale.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ustring.h>

#include <cmath>

struct VHostDateFormatter::Platform {
    UDateFormat* formatter = nullptr;
    UDateTimePatternGenerator* generator = nullptr;

    ~Platform()
    {
        // Null unless a template was set, as the generator is opened on demand.
        if (generator)
            udatpg_close(generator);
        if (formatter)
            udat_close(formatter);
    }
};

namespace {

// Patterns and formatted dates are short; a template longer than this is no
// template.
constexpr size_t kTemplateLimit = 256;

std::u16string zoneUnits(const std::string& zone)
{
    return std::u16string(zone.begin(), zone.end());
}

}

VHostDateFormatter::VHostDateFormatter(std::unique_ptr<Platform> platform, std::string localeIdentifier)
    : m_platform(std::move(platform))
    , m_localeIdentifier(std::move(localeIdentifier))
{
}

VHostDateFormatter::~VHostDateFormatter() = default;

std::unique_ptr<VHostDateFormatter> VHostDateFormatter::create()
{
    std::string locale = VHostLocale::currentLocaleIdentifier();
    // The zone identifier is checked ASCII, so widening it is its UTF-16 form.
    std::u16string zone = zoneUnits(VHostLocale::timeZoneIdentifier());
    // Owns the formatter from the moment it is opened, so the early return below needs no clean-up
    // of its own.
    auto platform = std::make_unique<Platform>();
    UErrorCode status = U_ZERO_ERROR;
    // A null zone makes ICU use its default time zone.
    platform->formatter = udat_open(UDAT_SHORT, UDAT_SHORT, locale.c_str(),
        zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.c_str()), zone.empty() ? 0 : int32_t(zone.size()),
        nullptr, 0, &status);
    if (U_FAILURE(status) || !platform->formatter)
        return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<VHostDateFormatter>(new VHostDateFormatter(std::move(platform), std::move(locale)));
}

bool VHostDateFormatter::setFormatTemplate(const std::u16string& formatTemplate)
{
    if (formatTemplate.empty() || formatTemplate.size() > kTemplateLimit)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    if (!m_platform->generator) {
        m_platform->generator = udatpg_open(m_localeIdentifier.c_str(), &status);
        // Reset to null after a failure, so that the next call tries to open it again and the
        // destructor has nothing to close.
        if (U_FAILURE(status)) {
            m_platform->generator = nullptr;
            return false;
        }
    }
    std::u16string pattern(64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions do nothing when handed a status that already holds a failure, so the
        // overflow of the first attempt must be cleared before the second.
        status = U_ZERO_ERROR;
        int32_t length = udatpg_getBestPattern(m_platform->generator,
            reinterpret_cast<const UChar*>(formatTemplate.data()), int32_t(formatTemplate.size()),
            reinterpret_cast<UChar*>(pattern.data()), int32_t(pattern.size()), &status);
        // On overflow ICU still answers the full length: if 80 units are needed, the buffer grows
        // from 64 to 80 and the second attempt fits. Filling the buffer exactly leaves no room for
        // a terminator, which ICU reports as a warning and U_FAILURE lets pass.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            pattern.resize(size_t(length));
            continue;
        }
        if (U_FAILURE(status) || length <= 0 || size_t(length) > pattern.size())
            return false;
        // Without the cut, the unused zero units of the buffer would become part of the pattern.
        pattern.resize(size_t(length));
        // The false asks for the standard pattern letters rather than localized ones, the same
        // form that pattern reads back.
        udat_applyPattern(m_platform->formatter, false, reinterpret_cast<const UChar*>(pattern.data()),
            int32_t(pattern.size()));
        return true;
    }
    return false;
}

bool VHostDateFormatter::setPattern(const std::u16string& pattern)
{
    // Checked before the formatter is touched, so a refused pattern leaves the old one in use; the
    // limit also keeps the length well within int32_t.
    if (pattern.empty() || pattern.size() > kTemplateLimit)
        return false;
    udat_applyPattern(m_platform->formatter, false, reinterpret_cast<const UChar*>(pattern.data()),
        int32_t(pattern.size()));
    return true;
}

bool VHostDateFormatter::format(double secondsSince1970, std::u16string* text) const
{
    // Cleared first, so the caller finds an empty text whenever the answer is false.
    text->clear();
    if (!std::isfinite(secondsSince1970))
        return false;
    std::u16string result(64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        // ICU counts dates in milliseconds since 1970, so 1.5 seconds is passed as 1500.0.
        int32_t length = udat_format(m_platform->formatter, secondsSince1970 * 1000.0,
            reinterpret_cast<UChar*>(result.data()), int32_t(result.size()), nullptr, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            result.resize(size_t(length));
            continue;
        }
        if (U_FAILURE(status) || length < 0 || size_t(length) > result.size())
            return false;
        result.resize(size_t(length));
        *text = std::move(result);
        return true;
    }
    return false;
}

std::u16string VHostDateFormatter::pattern() const
{
    std::u16string result(64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = udat_toPattern(m_platform->formatter, false, reinterpret_cast<UChar*>(result.data()),
            int32_t(result.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            result.resize(size_t(length));
            continue;
        }
        // An empty string stands for failure here, as there is no separate result to report it.
        if (U_FAILURE(status) || length < 0 || size_t(length) > result.size())
            return std::u16string();
        result.resize(size_t(length));
        return result;
    }
    return std::u16string();
}
