#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The part of the platform's application kit that the file icon extractor
// uses: the workspace's icon for a file (iconForFile:), an RGBA bitmap to
// draw it into, and the bitmap's PNG form.
//
// A file's icon follows its content type, which the shared MIME database
// finds from its name and contents; folders and files of unknown types get
// the generic icons. The image comes from the icon theme (the system's,
// unless a test names a folder of its own) at the size the desktop shows
// file icons, 32 x 32, or the theme's nearest size when it has no image of
// that size. Any thread; each object is used by one thread at a time.
class VHostImage {
public:
    ~VHostImage();
    VHostImage(const VHostImage&) = delete;
    VHostImage& operator=(const VHostImage&) = delete;

    // The image's own size in pixels.
    int width() const { return m_width; }
    int height() const { return m_height; }

    struct Native;
    Native* native() const { return m_native; }

    // Null when the file is no image that can be read.
    static std::shared_ptr<VHostImage> createWithContentsOfFile(const std::string& path);

private:
    VHostImage(Native* native, int width, int height) : m_native(native), m_width(width), m_height(height) { }
    Native* m_native;
    int m_width;
    int m_height;
};

// An RGBA bitmap of 8 bits per sample with alpha, not planar, cleared to
// transparent.
class VHostBitmapImageRep {
public:
    // Null for a size outside 1 to 4096 pixels or when there is no memory.
    static std::shared_ptr<VHostBitmapImageRep> create(int width, int height);
    ~VHostBitmapImageRep();
    VHostBitmapImageRep(const VHostBitmapImageRep&) = delete;
    VHostBitmapImageRep& operator=(const VHostBitmapImageRep&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Draws the whole image scaled into the whole bitmap with the copy
    // operation (the bitmap's pixels become the image's) at full opacity.
    bool drawImage(const VHostImage& image);
    // The PNG form: 8-bit RGBA, no further properties; empty on failure.
    std::vector<uint8_t> pngData() const;
    // The pixel at (x, y) as R, G, B, A without premultiplication.
    uint32_t pixelAt(int x, int y) const;

    struct Native;

private:
    VHostBitmapImageRep(Native* native, int width, int height) : m_native(native), m_width(width), m_height(height) { }
    Native* m_native;
    int m_width;
    int m_height;
};

class VHostWorkspace {
public:
    // Opens the URL with the application that handles it (the default
    // browser for a web page), through the host's command runner, which
    // tests replace with a recorder; false when it cannot.
    static bool openURL(const std::string& url);
    // Opens the file with the application for its type, as a file URL
    // through the same runner; false for a relative path, a path that names
    // nothing, or when the opener fails.
    static bool openFile(const std::string& path);

    // The icon of the file or folder; null when the path names nothing.
    static std::shared_ptr<VHostImage> iconForFile(const std::string& path);
    // The generic icon of a file type given by its four-character code
    // ('APPL': an application); null when the theme has none.
    static std::shared_ptr<VHostImage> iconForFileType(uint32_t type);

    // The theme folder the icons come from (an index.theme and its size
    // folders; inherited themes are looked up beside it). Tests set a
    // fixture theme; an empty path restores the system's.
    static void setIconThemeForTesting(const std::string& themeFolder);
    static std::string iconTheme();

    // The size, in pixels, of the icons the workspace shows for files.
    static constexpr int kIconSize = 32;
};
