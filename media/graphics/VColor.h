#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"

#include <cstdint>

class VString;

// An immutable colour of 8 bits a channel: red in bits 0-7 of its value,
// green 8-15, blue 16-23, alpha 24-31 (the bytes R, G, B, A in memory), not
// premultiplied; alpha 255 is opaque. Made from bytes, floats, hue,
// saturation and brightness, or hexadecimal text, and read back in the same
// forms. Any thread.
class VColor : public VObject {
    V_OBJECT(VColor, VObject)
public:
    VColor() = default;
    explicit VColor(uint32_t value) : m_value(value) { }

    static VSmartPtr<VColor> colorWithValue(uint32_t value);
    static VSmartPtr<VColor> colorWithBytes(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    // Each channel the integer part of channel x 255, its low 8 bits kept.
    static VSmartPtr<VColor> colorWithFloats(float red, float green, float blue, float alpha);
    static VSmartPtr<VColor> blackColor();
    static VSmartPtr<VColor> whiteColor();
    static VSmartPtr<VColor> clearColor();
    // "#rrggbbaa" with the "#" optional, read up to the first character that
    // is no hexadecimal digit; missing digits are 0, and alpha is 255 unless
    // more than six digits were read. Null for a null text; opaque black for
    // an empty one.
    static VSmartPtr<VColor> colorWithString(const VString* text);

    uint32_t value() const { return m_value; }
    // Each channel byte / 255.
    void getComponents(float components[4]) const;
    // The colour channels multiplied by alpha / 255.
    void getPremultipliedComponents(float components[4]) const;
    // Hue in degrees, saturation, brightness and alpha, 0 to 1.
    void getHSB(float* hue, float* saturation, float* brightness, float* alpha) const;
    // Replaces the value; for a colour being built.
    void setHSB(float hue, float saturation, float brightness, float alpha);
    // "#%02x%02x%02x%02x": red, green, blue, alpha.
    VSmartPtr<VString> hexString() const;

    bool isEqual(const VObject* other) const override;
    uint64_t hash() const override { return m_value; }
    // "<VColor: %d %d %d a:%d>".
    VSmartPtr<VString> description() const override;
    VSmartPtr<VObject> copy() const override;

private:
    uint32_t m_value = 0;
};
