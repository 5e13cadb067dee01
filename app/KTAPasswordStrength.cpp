#include "app/KTAPasswordStrength.h"

#include <zxcvbn.h>

#include <cstdint>
#include <limits>

namespace {

// Each word's lower bound; the first bound above the entropy picks the word.
struct Step {
    int64_t upperBound;
    const char* word;
};

const Step kSteps[] = {
    { 28, "very weak" },
    { 35, "weak" },
    { 59, "normal" },
    { 127, "strong" },
    { std::numeric_limits<int64_t>::max(), "very strong" },
};

}

double passwordStrengthEntropy(const VString* password)
{
    const char* text = password ? password->UTF8String() : nullptr;
    return ZxcvbnMatch(text ? text : "", nullptr, nullptr);
}

VSmartPtr<VString> passwordStrengthText(double entropy)
{
    const char* word = kSteps[0].word;
    for (const Step& step : kSteps) {
        word = step.word;
        if (entropy < double(step.upperBound))
            break;
    }
    // "[Common] Password strength"
    VSmartPtr<VString> text = VString::localizedString(word);
    return text ? text : VString::stringWithUTF8String(word);
}
