/*
 * Carries the fields of one print job, set by the constructor, and looks up its document bytes by
 * format key.
 */
#include "Engine/KTP/Modules/Printer/KTVirtualPrinterJob.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/containers/VData.h"

KTVirtualPrinterJob::KTVirtualPrinterJob(const VSmartPtr<VDictionary>& data, uint32_t number,
    const VSmartPtr<VGUID>& identifier, const VSmartPtr<VString>& format, const VSmartPtr<VString>& jobDescription,
    const VSmartPtr<VString>& name, uint32_t value, bool flag)
    : m_data(data)
    , m_number(number)
    , m_identifier(identifier)
    , m_format(format)
    , m_description(jobDescription)
    , m_name(name)
    , m_value(value)
    , m_flag(flag)
{
}

KTVirtualPrinterJob::~KTVirtualPrinterJob() = default;

VSmartPtr<VData> KTVirtualPrinterJob::dataForFormat(const char* key) const
{
    // A job made by the default constructor has no dictionary.
    if (!m_data)
        return nullptr;
    return m_data->dataForKey(VString::stringWithCString(key).get());
}

VSmartPtr<VString> KTVirtualPrinterJob::description() const
{
    // A description that was not UTF-8 arrives as null; it reads as an empty string here, while
    // jobDescription still answers null.
    return m_description ? m_description : VSmartPtr<VString>(VString::string());
}

V_REGISTER_CLASS(KTVirtualPrinterJob)
