#pragma once

#include "host/Quartz/VHostQuartzImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Images from coded bytes, as the platform's data-provider image functions
// make them: the header is read at once (size, alpha), the picture is decoded
// when the image is drawn or read. The image reads the caller's bytes in
// place: they must stay alive and unchanged while the image lives. Pictures
// of more than 2^28 pixels are refused before anything is allocated, and so
// are headers that name more pixels than the coded bytes can hold (about
// 1032 raw bytes per byte for PNG, 512 pixels per byte for JPEG), so that a
// few bytes never cost a large picture.
// Any thread.
namespace VHostImageSource {

// PNG on libpng: every colour type and depth (palettes, grey, transparency,
// 16-bit samples cut to their high byte, interlacing). Null when the bytes
// hold no PNG header.
std::shared_ptr<VHostQuartzImage> createWithPNGData(const uint8_t* bytes, size_t length);

// JPEG on libjpeg-turbo: baseline and progressive, colour or grey. Null when
// the bytes hold no JPEG header.
std::shared_ptr<VHostQuartzImage> createWithJPEGData(const uint8_t* bytes, size_t length);

}
