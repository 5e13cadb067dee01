/*
 * Feeds one loopback capture to any number of consumers. createAudioIn joins the capture if there
 * are consumers already, and otherwise switches the loopback device on, picks a PCM type and
 * starts a base input. That input calls baseSample and baseStatus, which pass the data on to a
 * retained snapshot of the list and then stop the capture if the list has become empty. A
 * departing consumer just leaves the list and gives back its switcher use. The stopped input is
 * parked in m_retiredInput until releaseIdleInput lets it go.
 */
#include "Engine/KTP/Modules/Sound/KTPAudioInSplitter.h"

#include "Engine/KTP/Modules/Sound/KTPSoundSwitcher.h"
#include "Engine/KTP/Modules/Sound/KTPSplitterAudioIn.h"
#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "media/core/VAudioDevice.h"
#include "media/core/VAudioIn.h"
#include "media/core/VMediaSample.h"
#include "media/core/VMediaType.h"

#include <algorithm>

namespace {

constexpr const char* kModule = "KTPAudioInSplitter";

// Stereo at the first of 48,000 and 44,100 samples per second that a type of
// at least two channels offers, at that type's depth.
VSmartPtr<VMediaType> choosePCMType(VArray* types)
{
    // The rate is the outer loop, so 48,000 wins wherever it stands in the list. Given 44,100
    // stereo at 16 bits and then 48,000 with six channels at 24 bits, the result is 48,000 stereo
    // at 24 bits. A null or unsuitable list gives null.
    for (int32_t rate : { 48000, 44100 }) {
        for (int64_t i = 0; types && i < types->count(); ++i) {
            auto* type = vCast<VMediaType>(types->rawObjectAtIndex(i));
            if (type && type->intForProperty(kVMediaTypeChannels) >= 2
                && type->intForProperty(kVMediaTypeSampleRate) == rate)
                return VMediaType::pcmType(2, rate, type->intForProperty(kVMediaTypeDepthBits));
        }
    }
    return nullptr;
}

}

VSmartPtr<KTPAudioInSplitter> KTPAudioInSplitter::sharedInstance()
{
    return VClassFactory::singleton<KTPAudioInSplitter>();
}

KTPAudioInSplitter::KTPAudioInSplitter() = default;

KTPAudioInSplitter::~KTPAudioInSplitter()
{
    if (m_baseInput)
        (void)m_baseInput->setState(0);
}

bool KTPAudioInSplitter::isRunning()
{
    VMutexLocker locker(m_lock);
    return m_running;
}

int64_t KTPAudioInSplitter::consumerCount()
{
    VMutexLocker locker(m_lock);
    return int64_t(m_consumers.size());
}

// Called with the lock held and after a successful switchOn, so that list entries and switcher
// uses stay paired. The list keeps a bare pointer; the returned reference is what keeps the
// consumer alive.
VSmartPtr<KTPSplitterAudioIn> KTPAudioInSplitter::addConsumer()
{
    VSmartPtr<KTPSplitterAudioIn> consumer = newObject<KTPSplitterAudioIn>(VSmartPtr<KTPAudioInSplitter>(this), m_pcmType);
    m_consumers.push_back(consumer.get());
    return consumer;
}

void KTPAudioInSplitter::releaseIdleInput()
{
    VMutexLocker locker(m_lock);
    if (!m_consumers.empty())
        return;
    // The capture is stopped and let go outside the lock: its capture thread
    // may be waiting for the lock in a handler.
    VSmartPtr<VAudioIn> previous = std::move(m_baseInput);
    // Already stopped by stopIfUnused, so it needs no setState here. Both locals drop their
    // references on return, after the unlock.
    VSmartPtr<VAudioIn> retired = std::move(m_retiredInput);
    m_running = false;
    locker.unlock();
    if (previous)
        (void)previous->setState(0);
}

VSmartPtr<KTPSplitterAudioIn> KTPAudioInSplitter::createAudioIn()
{
    // Has to come before the lock is taken. The lock is recursive, so the unlock inside would not
    // free it if this method held it too, and stopping the capture could then wait forever for a
    // handler that waits for the lock.
    releaseIdleInput();
    VMutexLocker locker(m_lock);
    VSmartPtr<KTPSoundSwitcher> switcher = KTPSoundSwitcher::sharedInstance();
    if (!m_consumers.empty()) {
        if (!m_loopbackDevice) {
            logMessage(kModule, this, 1, "don't have switcher");
            return nullptr;
        }
        if (!switcher || switcher->switchOn(nullptr).m_code < 0)
            return nullptr;
        return addConsumer();
    }
    logMessage(kModule, this, 2, "creating base AudioIn.");
    VSmartPtr<VAudioIn> base = VClassFactory::create<VAudioIn>();
    // Set before the listeners are added, because the handlers ignore an input that is not
    // m_baseInput.
    m_baseInput = base;
    if (base) {
        base->samples.addMemberListener(this, &KTPAudioInSplitter::baseSample);
        base->status.addMemberListener(this, &KTPAudioInSplitter::baseStatus);
    }
    VResult result = switcher ? switcher->switchOn(&m_loopbackDevice) : VResult(kKTPSoundSwitcherNoLoopbackDevice);
    if (result.m_code < 0) {
        logMessage(kModule, this, 1, "audio switcher error %d", result.m_code);
        logMessage(kModule, this, 1, "base audio in fail");
        m_baseInput = nullptr;
        return nullptr;
    }
    // A missing base input also counts as failure here, so it reaches the switchOff at the end.
    bool ok = base && base->setDevice(m_loopbackDevice.get()).m_code >= 0;
    if (ok) {
        VSmartPtr<VArray> types = base->inputTypes();
        m_pcmType = choosePCMType(types.get());
        if (!m_pcmType) {
            logMessage(kModule, this, 1, "no suitable pcm type is found");
            ok = false;
        }
    }
    if (ok)
        ok = base->setup(m_pcmType.get()).m_code >= 0;
    if (ok) {
        logMessage(kModule, this, 2, "starting playback");
        m_running = true;
        if (base->setState(1).m_code < 0) {
            // The capture did not start; the consumer hears its status, if any.
            logMessage(kModule, this, 1, "base audio in start failed");
        }
        // The lock has been held since before the start, so a first sample on the capture thread
        // waits until the consumer is in the list. Otherwise stopIfUnused could see an empty list
        // and stop the new capture.
        return addConsumer();
    }
    logMessage(kModule, this, 1, "base audio in fail");
    m_baseInput = nullptr;
    // Gives back the use taken by the switchOn above, as no consumer exists to do it later.
    switcher->switchOff();
    return nullptr;
}

void KTPAudioInSplitter::removeAudioIn(KTPSplitterAudioIn* consumer)
{
    VMutexLocker locker(m_lock);
    auto it = std::find(m_consumers.begin(), m_consumers.end(), consumer);
    // An unknown consumer is ignored, so a repeated call cannot give back a switcher use twice.
    if (it == m_consumers.end())
        return;
    m_consumers.erase(it);
    if (VSmartPtr<KTPSoundSwitcher> switcher = KTPSoundSwitcher::sharedInstance())
        switcher->switchOff();
}

std::vector<VSmartPtr<KTPSplitterAudioIn>> KTPAudioInSplitter::liveConsumers()
{
    std::vector<VSmartPtr<KTPSplitterAudioIn>> snapshot;
    snapshot.reserve(m_consumers.size());
    for (KTPSplitterAudioIn* consumer : m_consumers) {
        // A consumer whose last reference is gone is on its way out of the
        // list; it is passed over.
        if (consumer->tryRetain())
            snapshot.push_back(VSmartPtr<KTPSplitterAudioIn>::adopt(consumer));
    }
    return snapshot;
}

void KTPAudioInSplitter::baseSample(VAudioIn* input, VMediaSample* sample)
{
    VMutexLocker locker(m_lock);
    // Drops late calls. If releaseIdleInput took the input away while this thread waited for the
    // lock, m_baseInput is null or another input by now.
    if (input != m_baseInput.get())
        return;
    {
        // The inner scope ends the snapshot before stopIfUnused runs. Letting go of it may destroy
        // a consumer, which then calls removeAudioIn on this thread through the recursive lock,
        // and the check below sees the shorter list.
        std::vector<VSmartPtr<KTPSplitterAudioIn>> consumers = liveConsumers();
        for (const VSmartPtr<KTPSplitterAudioIn>& consumer : consumers) {
            if (consumer->state() == 1)
                consumer->samples.invoke(consumer.get(), sample);
        }
    }
    stopIfUnused();
}

void KTPAudioInSplitter::baseStatus(VAudioIn* input, int32_t code)
{
    VMutexLocker locker(m_lock);
    if (input != m_baseInput.get())
        return;
    {
        std::vector<VSmartPtr<KTPSplitterAudioIn>> consumers = liveConsumers();
        // Unlike samples, a status goes to consumers in any state, so one that is not started
        // hears it too.
        for (const VSmartPtr<KTPSplitterAudioIn>& consumer : consumers)
            consumer->status.invoke(consumer.get(), code);
    }
    stopIfUnused();
}

void KTPAudioInSplitter::stopIfUnused()
{
    if (!m_consumers.empty() || !m_running)
        return;
    logMessage(kModule, this, 2, "stopping playback");
    m_running = false;
    if (m_baseInput)
        (void)m_baseInput->setState(0);
    // Kept alive because this runs inside the input's own callback. The move also leaves
    // m_baseInput null, so its further callbacks are dropped.
    m_retiredInput = std::move(m_baseInput);
}

V_REGISTER_CLASS(KTPAudioInSplitter)
