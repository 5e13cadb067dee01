#pragma once

#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VDictionary.h"
#include "foundation/containers/VGUID.h"
#include "foundation/text/VString.h"

#include <cstdint>

// One job that the printer driver delivered over the virtual-printer socket:
// the document by format key ("XPS", "PDF", "PS") and the fields of the job
// header. Made complete by the connection that parsed it and not changed
// afterwards, so it may be read from any thread.
class KTVirtualPrinterJob : public VObject {
    V_OBJECT(KTVirtualPrinterJob, VObject)
public:
    KTVirtualPrinterJob() = default;
    KTVirtualPrinterJob(const VSmartPtr<VDictionary>& data, uint32_t number, const VSmartPtr<VGUID>& identifier,
        const VSmartPtr<VString>& format, const VSmartPtr<VString>& jobDescription, const VSmartPtr<VString>& name,
        uint32_t value, bool flag);
    ~KTVirtualPrinterJob() override;

    const VSmartPtr<VDictionary>& data() const { return m_data; }
    // The document under a format key, or null.
    VSmartPtr<VData> dataForFormat(const char* key) const;
    uint32_t number() const { return m_number; }
    const VSmartPtr<VGUID>& identifier() const { return m_identifier; }
    // "XPS", "XPS+PDF", "PDF", "PS" or "UNDEFINED".
    const VSmartPtr<VString>& format() const { return m_format; }
    const VSmartPtr<VString>& jobDescription() const { return m_description; }
    // Null when the driver's bytes were not UTF-8.
    const VSmartPtr<VString>& name() const { return m_name; }
    uint32_t value() const { return m_value; }
    bool flag() const { return m_flag; }

    VSmartPtr<VString> description() const override;

private:
    VSmartPtr<VDictionary> m_data;
    uint32_t m_number = 0;
    VSmartPtr<VGUID> m_identifier;
    VSmartPtr<VString> m_format;
    VSmartPtr<VString> m_description;
    VSmartPtr<VString> m_name;
    uint32_t m_value = 0;
    bool m_flag = false;
};
