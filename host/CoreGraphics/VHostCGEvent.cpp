#include "host/CoreGraphics/VHostCGEvent.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex gPosterLock;
std::shared_ptr<VHostCGEventPoster> gPoster;
std::atomic<int32_t> gRootMode { -1 };

// The keysyms of the macOS virtual key codes, by the key's meaning.
constexpr uint32_t kMacKeysyms[128] = {
    'a', 's', 'd', 'f', 'h', 'g', 'z', 'x', // 0
    'c', 'v', 0xA7, 'b', 'q', 'w', 'e', 'r', // 8
    'y', 't', '1', '2', '3', '4', '6', '5', // 16
    '=', '9', '7', '-', '8', '0', ']', 'o', // 24
    'u', '[', 'i', 'p', 0xFF0D, 'l', 'j', '\'', // 32
    'k', ';', '\\', ',', '/', 'n', 'm', '.', // 40
    0xFF09, ' ', '`', 0xFF08, 0, 0xFF1B, 0xFFEC, 0xFFEB, // 48: tab, space, grave, backspace, -, escape, right/left command
    0xFFE1, 0xFFE5, 0xFFE9, 0xFFE3, 0xFFE2, 0xFFEA, 0xFFE4, 0, // 56: shift, caps, option, control, right shift/option/control, fn
    0xFFCE, 0xFFAE, 0, 0xFFAA, 0, 0xFFAB, 0, 0xFF0B, // 64: F17, keypad . * +, clear
    0x1008FF13, 0x1008FF11, 0x1008FF12, 0xFFAF, 0xFF8D, 0, 0xFFAD, 0xFFCF, // 72: volume, keypad / enter -, F18
    0xFFD0, 0xFFBD, 0xFFB0, 0xFFB1, 0xFFB2, 0xFFB3, 0xFFB4, 0xFFB5, // 80: F19, keypad = 0-5
    0xFFB6, 0xFFB7, 0xFFD1, 0xFFB8, 0xFFB9, 0, 0, 0, // 88: keypad 6 7, F20, keypad 8 9
    0xFFC2, 0xFFC3, 0xFFC4, 0xFFC0, 0xFFC5, 0xFFC6, 0, 0xFFC8, // 96: F5 F6 F7 F3 F8 F9 - F11
    0, 0xFFCA, 0xFFCD, 0xFFCB, 0, 0xFFC7, 0, 0xFFC9, // 104: F13 F16 F14 F10 F12
    0, 0xFFCC, 0xFF63, 0xFF50, 0xFF55, 0xFFFF, 0xFFC1, 0xFF57, // 112: F15, help, home, page up, delete, F4, end
    0xFFBF, 0xFF56, 0xFFBE, 0xFF51, 0xFF53, 0xFF54, 0xFF52, 0, // 120: F2, page down, F1, left, right, down, up
};

}

namespace {

thread_local int tBatchDepth = 0;

}

void VHostCGEventBatchBegin()
{
    ++tBatchDepth;
}

void VHostCGEventBatchEnd()
{
    if (tBatchDepth > 0 && --tBatchDepth == 0)
        VHostCGEventPoster::current()->flush();
}

bool VHostCGEventBatchOpen()
{
    return tBatchDepth > 0;
}

std::shared_ptr<VHostCGEventPoster> VHostCGEventPoster::current()
{
    std::lock_guard<std::mutex> guard(gPosterLock);
    if (!gPoster)
        gPoster = createDefault();
    return gPoster;
}

void VHostCGEventPoster::setForTesting(std::shared_ptr<VHostCGEventPoster> poster)
{
    std::lock_guard<std::mutex> guard(gPosterLock);
    gPoster = std::move(poster);
}

bool VHostCGEventRootMode()
{
    int32_t value = gRootMode.load();
    return value < 0 ? geteuid() == 0 : value != 0;
}

void VHostCGEventSetRootModeForTesting(int32_t rootMode)
{
    gRootMode.store(rootMode < 0 ? -1 : rootMode != 0);
}

uint32_t VHostCGKeysymForMacKeyCode(int32_t keyCode)
{
    return keyCode >= 0 && keyCode < 128 ? kMacKeysyms[keyCode] : 0;
}
