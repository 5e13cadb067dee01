#pragma once

#include "host/Quartz/VHostQuartzImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The platform's image destination: images written into a growing byte
// buffer as the file type of a type identifier ("public.png" on libpng,
// "public.jpeg" on libjpeg-turbo). One image per destination is all the
// product writes. One thread at a time.
class VHostImageDestination {
public:
    struct Properties {
        // The lossy-compression quality, 0 to 1; libjpeg's quality is
        // round(100 x quality) clamped to 1..100.
        bool hasQuality = false;
        double quality = 0;
    };

    // Null for a type identifier that is not written here.
    static std::unique_ptr<VHostImageDestination> createWithType(const std::string& typeIdentifier);

    VHostImageDestination(const VHostImageDestination&) = delete;
    VHostImageDestination& operator=(const VHostImageDestination&) = delete;

    void addImage(std::shared_ptr<VHostQuartzImage> image, const Properties& properties);
    // Encodes the image added: true with the bytes in data(), false (data()
    // empty) when there is no image or the encoder failed.
    bool finalize();
    const std::vector<uint8_t>& data() const { return m_data; }

    // libjpeg's quality for a quality of 0 to 1.
    static int jpegQuality(double quality);

private:
    enum class Type { PNG, JPEG };
    explicit VHostImageDestination(Type type) : m_type(type) { }
    bool encodePNG();
    bool encodeJPEG();

    Type m_type;
    std::shared_ptr<VHostQuartzImage> m_image;
    Properties m_properties;
    std::vector<uint8_t> m_data;
};
