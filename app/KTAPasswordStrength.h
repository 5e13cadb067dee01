#pragma once

#include "foundation/base/VSmartPtr.h"
#include "foundation/text/VString.h"

// The strength meter of the settings password: the entropy in bits that
// zxcvbn estimates for a password (its UTF-8 text, no user dictionary), and
// the word for it in the user's language: below 28 bits "very weak", then
// "weak" from 28, "normal" from 35, "strong" from 59 and "very strong" from
// 127. No state; any thread.
double passwordStrengthEntropy(const VString* password);
VSmartPtr<VString> passwordStrengthText(double entropy);
