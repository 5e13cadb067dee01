/*
 * Holds the current modifier flags in one atomic; relaxed order keeps each access whole but orders
 * no other memory.
 */
#include "host/AppKit/NSEvent.h"

#include <atomic>

namespace {

std::atomic<uint64_t> gCurrentModifierFlags { 0 };

}

uint64_t NSEvent::currentModifierFlags() { return gCurrentModifierFlags.load(std::memory_order_relaxed); }

void NSEvent::setCurrentModifierFlags(uint64_t flags) { gCurrentModifierFlags.store(flags, std::memory_order_relaxed); }
