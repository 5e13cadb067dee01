#include "foundation/base/VConsole.h"
#include "foundation/containers/VData.h"
#include "host/CoreMedia/VHostFormatDescription.h"
#include "host/CoreMedia/VHostParameterSets.h"
#include "media/apple/VMediaHelpersApple.h"
#include "media/core/VMediaType.h"
#include "media/core/VMediaTypeConverter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Reads arbitrary bytes as an avcC record, an hvcC record, an Annex B stream
// or a sequence parameter set (the first byte chooses). Every reader stays
// inside the bytes; an avcC made from Annex B reads back; a description made
// from a record has the size of a picture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        consoleVerbosity.store(0);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    VSmartPtr<VData> record = VData::dataWithBytes(bytes.data(), bytes.size());
    switch (data[0] % 5) {
    case 0: {
        int32_t lengthSize = 0;
        (void)VMediaTypeConverter::annexBFromAVCC(record.get(), &lengthSize);
        if (VHostFormatDescription* description = VMediaHelpersApple::formatDescriptionFromAVCC(record.get())) {
            if (description->width() <= 0 || description->height() <= 0)
                abort();
            (void)VMediaHelpersApple::mediaTypeFromFormatDescription(description);
            description->release();
        }
        break;
    }
    case 1:
        if (VHostFormatDescription* description = VMediaHelpersApple::formatDescriptionFromHVCC(record.get())) {
            if (description->width() <= 0 || description->height() <= 0)
                abort();
            VSmartPtr<VMediaType> type = VMediaHelpersApple::mediaTypeFromFormatDescription(description);
            description->release();
            // The description's own record reads again.
            VHostFormatDescription* again = VMediaHelpersApple::formatDescriptionFromHVCC(
                type ? type->dataForProperty(kVMediaTypeExtraDataHVCC).get() : nullptr);
            if (again)
                again->release();
        }
        break;
    case 2: {
        VSmartPtr<VData> avcc = VMediaTypeConverter::avccFromAnnexB(bytes.data(), bytes.size(), 1 + data[0] % 4);
        if (avcc && !VMediaTypeConverter::annexBFromAVCC(avcc.get(), nullptr))
            abort();
        (void)VMediaTypeConverter::findStartCode(bytes.data(), bytes.size());
        break;
    }
    case 3: {
        VHostH264SPSInfo info;
        if (hostParseH264SPS(bytes.data(), bytes.size(), &info) && (!info.width || !info.height))
            abort();
        break;
    }
    default: {
        VHostHEVCSPSInfo info;
        if (hostParseHEVCSPS(bytes.data(), bytes.size(), &info) && (!info.width || !info.height))
            abort();
        break;
    }
    }
    return 0;
}
