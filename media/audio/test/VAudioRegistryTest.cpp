/*
 * Asks the class factory for the audio classes by concrete type and by interface, then casts what
 * comes back to see which implementation answered. Nothing is encoded, decoded or played; a
 * missing registration shows up as a null object or a failed cast.
 */
#include "foundation/base/VClassFactory.h"
#include "media/audio/VAUAudioIn.h"
#include "media/audio/VAudioUnitEncoder.h"
#include "media/audio/VCoreAudioDevice.h"
#include "media/audio/VCoreAudioEvents.h"
#include "media/audio/VOpusDecoder.h"
#include "media/audio/VOpusEncoder.h"
#include "media/audio/VPCMConverter.h"

#include <gtest/gtest.h>

namespace {

// Every class this library registers can be made by its name, and the
// implementations answer their interfaces.
TEST(VAudioRegistryTest, RegisteredClasses)
{
    EXPECT_NE(VClassFactory::create<VCoreAudioDevice>(), nullptr);
    EXPECT_NE(VClassFactory::create<VCoreAudioDevices>(), nullptr);
    EXPECT_NE(VClassFactory::create<VCoreAudioEvents>(), nullptr);
    EXPECT_NE(VClassFactory::create<VPCMConverter>(), nullptr);
    EXPECT_TRUE(vCast<VCoreAudioDevices>(VClassFactory::create<VAudioDevices>().get()));
    EXPECT_TRUE(vCast<VAUAudioIn>(VClassFactory::create<VAudioIn>().get()));
    EXPECT_TRUE(vCast<VOpusDecoder>(VClassFactory::create<VAudioDecoder>().get()));
    EXPECT_EQ(VClassFactory::count<VAudioEncoder>(), 2);
    // The two encoders may come back in either order, so each index is tried against both classes
    // and the flags gather the hits. Two registrations of one class would leave the other flag
    // false.
    bool opus = false;
    bool aac = false;
    for (int32_t n = 0; n < 2; ++n) {
        VSmartPtr<VAudioEncoder> encoder = VClassFactory::create<VAudioEncoder>(n);
        opus = opus || vCast<VOpusEncoder>(encoder.get());
        aac = aac || vCast<VAudioUnitEncoder>(encoder.get());
        EXPECT_TRUE(vCast<MMediaDest>(encoder.get()));
        EXPECT_TRUE(vCast<VAudioEncoder>(encoder.get()));
    }
    EXPECT_TRUE(opus && aac);
}

}
