/*
 * Finds a loopback device, makes it the system's default output for as long as there is at least
 * one user, and then puts another output back. switchOn and switchOff count users under one lock,
 * and only the steps from 0 to 1 and from 1 to 0 touch the system. The selection records both the
 * loopback device, which later users receive, and the device to restore.
 */
#include "Engine/KTP/Modules/Sound/KTPSoundSwitcher.h"

#include "foundation/base/VClassFactory.h"
#include "foundation/base/VLogMessage.h"
#include "foundation/containers/VArray.h"
#include "foundation/text/VString.h"
#include "media/core/VAudioDevice.h"

namespace {

constexpr const char* kModule = "KTPSoundSwitcher";

// A null device or one without a UID matches nothing.
bool hasUID(VAudioDevice* device, const char* uid)
{
    VSmartPtr<VString> text = device ? device->uid() : nullptr;
    return text && text->isEqual(VString::stringWithUTF8String(uid).get());
}

}

VSmartPtr<KTPSoundSwitcher> KTPSoundSwitcher::sharedInstance()
{
    return VClassFactory::singleton<KTPSoundSwitcher>();
}

KTPSoundSwitcher::KTPSoundSwitcher() = default;
KTPSoundSwitcher::~KTPSoundSwitcher() = default;

int64_t KTPSoundSwitcher::users()
{
    VMutexLocker locker(m_lock);
    return m_users;
}

VResult KTPSoundSwitcher::switchOn(VSmartPtr<VAudioDevice>* device)
{
    VMutexLocker locker(m_lock);
    VResult result = kVResultOK;
    // Only the first user moves the default output. If that fails the count stays 0, so the next
    // call searches the devices afresh.
    if (m_users == 0) {
        result = selectLoopbackDevice();
        if (result.m_code < 0) {
            logMessage(kModule, this, 1, "failed to switch on");
            return result;
        }
    } else if (!m_loopbackDevice) {
        logMessage(kModule, this, 1, "failed to switch on");
        return kKTPSoundSwitcherNoLoopbackDevice;
    }
    logMessage(kModule, this, 2, "switched on");
    if (device)
        *device = m_loopbackDevice;
    // Counted only on success: a caller whose switchOn failed must not call switchOff, or it would
    // take away another user's share.
    ++m_users;
    return result;
}

void KTPSoundSwitcher::switchOff()
{
    VMutexLocker locker(m_lock);
    // Surplus calls are ignored, so the count can't go below 0.
    if (m_users <= 0)
        return;
    if (--m_users == 0) {
        restoreDefaultOutput();
        logMessage(kModule, this, 2, "switched off");
    }
}

VResult KTPSoundSwitcher::selectLoopbackDevice()
{
    VSmartPtr<VAudioDevices> list = VAudioDevices::create();
    VSmartPtr<VArray> devices = list ? list->devices() : nullptr;
    if (!list)
        logMessage(kModule, this, 1, "no audio devices");
    VSmartPtr<VAudioDevice> chosen;
    for (int64_t i = 0; devices && i < devices->count() && !chosen; ++i) {
        auto* device = vCast<VAudioDevice>(devices->rawObjectAtIndex(i));
        if (!device)
            continue;
        VSmartPtr<VString> uid = device->uid();
        if (!uid)
            continue;
        // The loop ends at the first match, so this flag describes the chosen device. It only
        // selects the name in the log texts.
        m_blackHole = hasUID(device, "BlackHole_UID") || hasUID(device, "BlackHole2ch_UID");
        bool candidate = hasUID(device, "BlackHole_UID") || hasUID(device, "BlackHole2ch_UID")
            || hasUID(device, "SoundflowerEngine:0");
        if (candidate && device->isInput() && device->isOutput())
            chosen = device;
    }
    if (!chosen) {
        logMessage(kModule, this, 1, "Sound processor is not found, sound is not enabled");
        return kKTPSoundSwitcherNoLoopbackDevice;
    }
    // Must be read before the default is changed below, or the loopback device itself would be
    // remembered.
    m_restoreDevice = list->defaultOutputDevice();
    VSmartPtr<VString> chosenUID = chosen->uid();
    if (m_restoreDevice && m_restoreDevice->uid() && m_restoreDevice->uid()->isEqual(chosenUID.get())) {
        logMessage(kModule, this, 2, "Sound processor %s is already the default", m_blackHole ? "BlackHole" : "SoundFlower");
        m_loopbackDevice = chosen;
        // Restoring the loopback device would change nothing, so the built-in speaker takes its
        // place. Without a speaker this stays null and the default is left alone at the end.
        m_restoreDevice = nullptr;
        for (int64_t i = 0; devices && i < devices->count(); ++i) {
            auto* device = vCast<VAudioDevice>(devices->rawObjectAtIndex(i));
            if (!device)
                continue;
            logMessage(kModule, this, 3, "checking %N for the default audio...", device);
            if (hasUID(device, "BuiltInSpeakerDevice")) {
                logMessage(kModule, this, 2, "Found builtin speaker, selecting as default");
                m_restoreDevice = device;
                break;
            }
        }
        return kVResultOK;
    }
    logMessage(kModule, this, 2, "Setting %s output as default", m_blackHole ? "BlackHole" : "SoundFlower");
    if (chosen->setAsDefaultOutput().m_code < 0) {
        logMessage(kModule, this, 1, "failed to set %s as default output", m_blackHole ? "black hole" : "sound flower");
        // Nothing was changed, so nothing may be restored later.
        m_restoreDevice = nullptr;
        return kKTPSoundSwitcherSetDefaultFailed;
    }
    m_loopbackDevice = chosen;
    return kVResultOK;
}

void KTPSoundSwitcher::restoreDefaultOutput()
{
    // Null when the loopback device was already the default and no built-in speaker was found.
    if (!m_restoreDevice)
        return;
    logMessage(kModule, this, 2, "Setting back default audio device");
    if (m_restoreDevice->setAsDefaultOutput().m_code < 0)
        logMessage(kModule, this, 1, "failed to set %N as default output", m_restoreDevice.get());
    // Forgotten even if the restore failed; the next first user selects both devices again.
    m_restoreDevice = nullptr;
    m_loopbackDevice = nullptr;
}

V_REGISTER_CLASS(KTPSoundSwitcher)
