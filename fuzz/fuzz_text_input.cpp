#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "foundation/io/VDataInputStream.h"
#include "foundation/io/VDataOutputStream.h"
#include "foundation/text/VTextInput.h"
#include "foundation/text/VTextOutput.h"
#include "foundation/text/VUTF8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Text decoded from a byte stream one character at a time: the reader always
// comes to the end (each call consumes input or ends), gives the same units as
// decoding the whole input at once when that succeeds, and what it gives is
// written back as UTF-8 without failing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    consoleVerbosity = 0;
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    const uint8_t* text = data + 1;
    size_t length = size - 1;
    int32_t encoding = (mode & 1) ? 1 : 4;
    bool codePoints = mode & 2;

    VSmartPtr<VDataInputStream> stream = VDataInputStream::inputStreamWithBytes(text, length);
    VSmartPtr<VStreamToString> input = VStreamToString::textInputWithStream(stream, encoding);
    std::vector<VUnichar> units;
    std::vector<uint32_t> points;
    bool clean = true;
    size_t calls = 0;
    for (;;) {
        // Every call takes at least one byte or a pending unit.
        if (++calls > 2 * length + 2)
            abort();
        VResult result = 0;
        if (codePoints) {
            uint32_t point = 0;
            result = input->readCodePoint(&point);
            if (result.m_code == 0)
                points.push_back(point);
        } else {
            VUnichar unit = 0;
            result = input->readCharacter(&unit);
            if (result.m_code == 0)
                units.push_back(unit);
        }
        if (result.m_code == kVResultEOF)
            break;
        if (result.m_code < 0)
            clean = false;
    }

    if (!codePoints && encoding == 4 && clean && length) {
        std::vector<VUnichar> whole(length);
        uint64_t count = 0;
        // A sequence cut at the very end is dropped by the reader but fails
        // the whole decoding, so only inputs that decode are compared.
        if (utf8ToUTF16(whole.data(), text, length, &count)) {
            whole.resize(count);
            if (whole != units)
                abort();
        }
    }
    if (!codePoints && encoding == 1 && units.size() != length)
        abort();

    VSmartPtr<VMutableData> written = VMutableData::data();
    VSmartPtr<VTextToStream> output = VTextToStream::textOutputWithStream(VDataOutputStream::outputStreamWithData(written));
    if (!units.empty())
        (void)output->writeCharacters(units.data(), units.size());
    return 0;
}
