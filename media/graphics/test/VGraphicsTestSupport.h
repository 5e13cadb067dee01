#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the graphics tests share: running the independent checkers (the
// python script beside the tests, pngcheck, cjpeg, djpeg) with an argument
// vector, files in the test's private folder, and raw picture files.
namespace VGraphicsTest {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the program with its output captured (standard error included), no
// shell involved.
Outcome run(const std::vector<std::string>& arguments);
// Runs the checker script with /usr/bin/python3.
Outcome runChecks(const std::vector<std::string>& arguments);

// A fresh folder under the test's host root.
std::string temporaryFolder(const std::string& name);
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A raw picture: width, height, then R, G, B, A bytes, straight alpha.
struct Picture {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgba;
    bool valid() const { return width > 0 && height > 0 && rgba.size() == size_t(width * height * 4); }
};
Picture readPicture(const std::string& path);
void writePicture(const std::string& path, const Picture& picture);

// component x alpha / 255, rounded: what the decoders store.
inline uint8_t premultiplied(uint32_t component, uint32_t alpha)
{
    return uint8_t((component * alpha + 127) / 255);
}

}
