/*
 * Builds the text form of a certificate's fingerprint from the digest its subclass supplies.
 */
#include "foundation/modules/SSLStream/OpenSSL/VSSLCertificate.h"

#include "foundation/containers/VData.h"
#include "foundation/text/VString.h"

VSmartPtr<VString> VSSLCertificate::fingerprint() const
{
    VSmartPtr<VData> bytes = digest();
    VSmartPtr<VMutableString> text = VMutableString::string();
    // A missing digest gives an empty string, not null.
    if (!bytes)
        return text;
    static const char kHex[] = "0123456789abcdef";
    for (uint64_t i = 0; i < bytes->length(); ++i) {
        // No colon before the first pair: 20 bytes give 40 digits and 19 colons, 59 characters.
        if (text->length())
            text->appendCharacter(':');
        uint8_t byte = bytes->bytes()[i];
        text->appendCharacter(VUnichar(kHex[byte >> 4]));
        text->appendCharacter(VUnichar(kHex[byte & 15]));
    }
    return text;
}
