/*
 * Builds colours from bytes, floats, hexadecimal text or hue, saturation and brightness, and
 * converts them back. The factories work out one packed 32-bit value and pass it to
 * colorWithValue, while the getters unpack that value by shifts. setHSB is the exception: it
 * overwrites the value of an existing object.
 */
#include "media/graphics/VColor.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/text/VString.h"

#include <cmath>

VSmartPtr<VColor> VColor::colorWithValue(uint32_t value)
{
    return VSmartPtr<VColor>(new VColor(value));
}

VSmartPtr<VColor> VColor::colorWithBytes(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    return colorWithValue(uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16 | uint32_t(alpha) << 24);
}

namespace {

// Cuts the fraction off and wraps instead of clamping: 127.5 gives 127, 256 gives 0 and -1 gives
// 255. The step through int64_t matters, because converting a negative float straight to an
// unsigned type is undefined.
uint32_t lowByteOf(float value)
{
    return uint32_t(int64_t(value)) & 0xFF;
}

}

VSmartPtr<VColor> VColor::colorWithFloats(float red, float green, float blue, float alpha)
{
    return colorWithValue(lowByteOf(red * 255.0f) | lowByteOf(green * 255.0f) << 8 | lowByteOf(blue * 255.0f) << 16
        | lowByteOf(alpha * 255.0f) << 24);
}

VSmartPtr<VColor> VColor::blackColor()
{
    return colorWithValue(0xFF000000u);
}

VSmartPtr<VColor> VColor::whiteColor()
{
    return colorWithValue(0xFFFFFFFFu);
}

VSmartPtr<VColor> VColor::clearColor()
{
    return colorWithValue(0);
}

VSmartPtr<VColor> VColor::colorWithString(const VString* text)
{
    if (!text)
        return nullptr;
    uint64_t length = text->length();
    uint64_t index = 0;
    if (length > 0 && text->characterAtIndex(0) == '#')
        index = 1;
    // Shift for each digit in reading order; the high half of a channel comes first. "#1A2B3C"
    // puts 1 at bit 4 and A at bit 0, and ends as 0xFF3C2B1A.
    static const int kShifts[8] = { 4, 0, 12, 8, 20, 16, 28, 24 };
    uint32_t value = 0;
    int digits = 0;
    for (; index < length; ++index) {
        VUnichar c = text->characterAtIndex(index);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // Digits past the eighth are counted but dropped, which also keeps the index inside
        // kShifts.
        if (digits < 8)
            value |= digit << kShifts[digits];
        ++digits;
    }
    // Three digits are no shorthand: "#fff" gives red 255, green 240, blue 0. A seventh digit sets
    // the high half of alpha, so 8 there means 128.
    if (digits <= 6)
        value |= 0xFF000000u;
    return colorWithValue(value);
}

void VColor::getComponents(float components[4]) const
{
    for (int i = 0; i < 4; ++i)
        components[i] = float((m_value >> (8 * i)) & 0xFF) / 255.0f;
}

void VColor::getPremultipliedComponents(float components[4]) const
{
    // Alpha stays in 0 to 255 here, so the divisor is 255 x 255.
    float alpha = float(m_value >> 24);
    for (int i = 0; i < 3; ++i)
        components[i] = float((m_value >> (8 * i)) & 0xFF) * alpha / 65025.0f;
    components[3] = alpha / 255.0f;
}

void VColor::getHSB(float* hue, float* saturation, float* brightness, float* alpha) const
{
    float r = float(m_value & 0xFF) / 255.0f, g = float((m_value >> 8) & 0xFF) / 255.0f,
          b = float((m_value >> 16) & 0xFF) / 255.0f;
    float maximum = std::fmax(r, std::fmax(g, b)), minimum = std::fmin(r, std::fmin(g, b));
    float h = 0;
    // Greys keep hue 0, which also avoids dividing by a zero range.
    if (maximum != minimum) {
        float range = maximum - minimum;
        if (maximum == r) {
            h = 60.0f * (g - b) / range;
            // Brings hues between magenta and red into range: red 1, green 0, blue 1 gives -60,
            // then 300.
            if (g < b)
                h += 360.0f;
        } else if (maximum == g)
            h = 60.0f * (b - r) / range + 120.0f;
        else
            h = 60.0f * (r - g) / range + 240.0f;
    }
    // Callers may pass null for the parts they don't need.
    if (hue)
        *hue = h;
    if (saturation)
        *saturation = maximum == 0 ? 0.0f : 1.0f - minimum / maximum;
    if (brightness)
        *brightness = maximum;
    if (alpha)
        *alpha = float(m_value >> 24) / 255.0f;
}

void VColor::setHSB(float hue, float saturation, float brightness, float alpha)
{
    float h = hue / 60.0f;
    float c = saturation * brightness;
    float m = brightness - c;
    // The middle channel, between m and brightness. Hue 90 at full saturation and brightness gives
    // h 1.5 and x 0.5, so red 127, green 255, blue 0.
    float x = float((1.0 - std::fabs(std::fmod(double(h), 2.0) - 1.0)) * c + m);
    uint32_t v8 = lowByteOf(brightness * 255.0f), x8 = lowByteOf(x * 255.0f), m8 = lowByteOf(m * 255.0f);
    uint32_t r, g, b;
    if (h >= 0 && h < 1) {
        r = v8, g = x8, b = m8;
    } else if (h < 2) {
        r = x8, g = v8, b = m8;
    } else if (h < 3) {
        r = m8, g = v8, b = x8;
    } else if (h < 4) {
        r = m8, g = x8, b = v8;
    } else if (h < 5) {
        r = x8, g = m8, b = v8;
    } else if (h < 6) {
        r = v8, g = m8, b = x8;
    } else {
        r = m8, g = m8, b = m8;
    }
    m_value = r | g << 8 | b << 16 | lowByteOf(alpha * 255.0f) << 24;
}

VSmartPtr<VString> VColor::hexString() const
{
    // Writes all eight digits, so colorWithString reads the same value back, alpha included.
    return VString::stringWithCStringFormat("#%02x%02x%02x%02x", m_value & 0xFF, (m_value >> 8) & 0xFF,
        (m_value >> 16) & 0xFF, m_value >> 24);
}

bool VColor::isEqual(const VObject* other) const
{
    const VColor* color = vCast<VColor>(other);
    return color && color->m_value == m_value;
}

VSmartPtr<VString> VColor::description() const
{
    return VString::stringWithCStringFormat("<VColor: %d %d %d a:%d>", int(m_value & 0xFF),
        int((m_value >> 8) & 0xFF), int((m_value >> 16) & 0xFF), int(m_value >> 24));
}

VSmartPtr<VObject> VColor::copy() const
{
    // A separate object, so a later setHSB on either one leaves the other unchanged.
    return colorWithValue(m_value);
}

V_REGISTER_CLASS(VColor)
