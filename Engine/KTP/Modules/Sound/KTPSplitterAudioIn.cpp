/*
 * Forwards a consumer's registration and locking to the shared splitter, while keeping the run
 * state and PCM type of that one consumer itself.
 */
#include "Engine/KTP/Modules/Sound/KTPSplitterAudioIn.h"

#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"
#include "foundation/containers/VArray.h"
#include "media/core/VMediaType.h"

KTPSplitterAudioIn::KTPSplitterAudioIn(const VSmartPtr<KTPAudioInSplitter>& splitter, const VSmartPtr<VMediaType>& pcmType)
    : m_splitter(splitter)
    , m_pcmType(pcmType)
{
}

KTPSplitterAudioIn::~KTPSplitterAudioIn()
{
    // Comes first because the splitter is handed this object's plain pointer, and m_splitter must
    // still hold it for the call.
    if (m_splitter)
        m_splitter->removeAudioIn(this);
    m_pcmType = nullptr;
    m_splitter = nullptr;
}

VResult KTPSplitterAudioIn::setDevice(VAudioDevice*)
{
    return kVResultNotImplemented;
}

VSmartPtr<VArray> KTPSplitterAudioIn::inputTypes()
{
    // Without a PCM type the list is empty, not null.
    return m_pcmType ? VArray::arrayWithObject(m_pcmType.get()) : VArray::array();
}

VResult KTPSplitterAudioIn::setup(VMediaType*)
{
    return kVResultOK;
}

VResult KTPSplitterAudioIn::setState(int32_t state)
{
    // Guards only the state; the signals use the splitter's lock.
    VMutexLocker locker(m_lock);
    m_state = state;
    return kVResultOK;
}

int32_t KTPSplitterAudioIn::state()
{
    VMutexLocker locker(m_lock);
    return m_state;
}

VMutexInlineRec& KTPSplitterAudioIn::signalLock()
{
    return m_splitter->lock();
}
