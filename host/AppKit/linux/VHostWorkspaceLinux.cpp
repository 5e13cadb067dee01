/*
 * Finds the icon of a file, or of the application file type, in a freedesktop-style icon theme,
 * and renders images into bitmaps that can be read back as pixels or PNG bytes. A lookup turns the
 * file into candidate icon names through GIO, walks the theme and the themes it inherits, and
 * loads the chosen PNG into a cairo surface. Parsed themes are cached per folder for the whole
 * process, under the same mutex as the theme override. On the bitmap side, drawImage scales an
 * image into the surface, and pngData encodes what pixelAt reads from it. Failed lookups and loads
 * come back as null pointers.
 */
#include "host/AppKit/VHostWorkspace.h"

#include <cairo.h>
#include <gio/gio.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

// Holds the one surface reference that the image owns; the destructor gives it back.
struct VHostImage::Native {
    cairo_surface_t* surface = nullptr;
};

struct VHostBitmapImageRep::Native {
    cairo_surface_t* surface = nullptr;
};

namespace {

constexpr const char* kSystemTheme = "/usr/share/icons/Adwaita";
// Limits both loaded PNGs and new bitmaps. At four bytes a pixel, the largest surface takes 4096 *
// 4096 * 4 bytes, or 64 MiB.
constexpr int kMaxImageSide = 4096;
// Theme files are small; anything larger is not read.
constexpr std::streamoff kMaxIndexSize = 1 << 20;
// Caps how many themes one lookup visits in total, the starting theme included, not just how long
// a chain of parents may be.
constexpr int kMaxInheritDepth = 8;

// Guards both gThemeOverride and gThemes. It is not recursive, so code that holds it must not call
// theme() or iconTheme().
std::mutex gThemeMutex;
std::string gThemeOverride;

// One icon directory of a theme, as described by its own group in index.theme. The type decides
// which of the size fields count: size alone for "Fixed", minSize and maxSize for "Scalable", and
// size with threshold for anything else.
struct ThemeDirectory {
    std::string path;
    int size = 0;
    int minSize = 0;
    int maxSize = 0;
    int threshold = 2;
    std::string type = "Threshold";
    int scale = 1;
};

struct Theme {
    std::string folder;
    std::vector<ThemeDirectory> directories;
    std::vector<std::string> inherits;
};

// Keyed by theme folder. An entry stays until setIconThemeForTesting clears the map, so a change
// to index.theme on disk goes unnoticed until then.
std::map<std::string, std::shared_ptr<Theme>> gThemes;

std::string trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    // Text of nothing but blanks has no first character to keep, so start must be tested before it
    // is used as an offset.
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// Splits at commas and drops blank items: "a, ,b" gives "a" and "b". Callers rely on this when
// they look at the first character of an item.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!trim(item).empty())
            items.push_back(trim(item));
    return items;
}

int number(const std::string& text, int fallback)
{
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // Only values from 1 to 65536 are accepted, and text after the digits is ignored: "48px" gives
    // 48, while "abc", "-3" and "70000" give the fallback.
    return end && end != text.c_str() && value > 0 && value <= 65536 ? int(value) : fallback;
}

bool isFile(const std::string& path)
{
    struct stat info;
    // stat follows symbolic links, so an icon that is a link to a regular file counts too.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads index.theme into groups of key and value pairs, then builds the directory list from the
// groups that "Directories" names. A missing or oversized file gives a theme with no directories
// and no parents, which lookups simply pass through.
std::shared_ptr<Theme> loadTheme(const std::string& folder)
{
    auto theme = std::make_shared<Theme>();
    theme->folder = folder;
    std::ifstream file(folder + "/index.theme");
    if (!file)
        return theme;
    file.seekg(0, std::ios::end);
    if (file.tellg() > kMaxIndexSize)
        return theme;
    file.seekg(0);
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::string group;
    std::string line;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            continue;
        }
        size_t equals = line.find('=');
        // A key repeated within a group keeps its last value.
        if (equals != std::string::npos)
            groups[group][trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    const std::map<std::string, std::string>& header = groups["Icon Theme"];
    auto entry = [](const std::map<std::string, std::string>& values, const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    theme->inherits = splitList(entry(header, "Inherits"));
    for (const std::string& name : splitList(entry(header, "Directories"))) {
        // A directory name stays inside the theme.
        if (name.find("..") != std::string::npos || name.front() == '/')
            continue;
        const std::map<std::string, std::string>& values = groups[name];
        ThemeDirectory directory;
        directory.path = name;
        directory.size = number(entry(values, "Size"), 0);
        // Without a usable size there is nothing to match against, so the directory is left out.
        // The size also serves as the default for both MinSize and MaxSize.
        if (!directory.size)
            continue;
        directory.minSize = number(entry(values, "MinSize"), directory.size);
        directory.maxSize = number(entry(values, "MaxSize"), directory.size);
        directory.threshold = number(entry(values, "Threshold"), 2);
        directory.scale = number(entry(values, "Scale"), 1);
        std::string type = entry(values, "Type");
        if (!type.empty())
            directory.type = type;
        theme->directories.push_back(directory);
    }
    return theme;
}

std::shared_ptr<Theme> theme(const std::string& folder)
{
    // The lock is held while loading, so threads asking for the same new theme parse it once. The
    // caller's shared pointer keeps the theme alive even if the cache is cleared meanwhile.
    std::lock_guard<std::mutex> locker(gThemeMutex);
    auto found = gThemes.find(folder);
    if (found != gThemes.end())
        return found->second;
    std::shared_ptr<Theme> loaded = loadTheme(folder);
    gThemes[folder] = loaded;
    return loaded;
}

bool matchesSize(const ThemeDirectory& directory, int size)
{
    if (directory.type == "Fixed")
        return directory.size == size;
    if (directory.type == "Scalable")
        return directory.minSize <= size && size <= directory.maxSize;
    // With size 48 and threshold 2, requests from 46 to 50 match.
    return directory.size - directory.threshold <= size && size <= directory.size + directory.threshold;
}

// How far the request lies outside the range the directory covers, or 0 inside it. For size 48
// with threshold 2, a request for 32 is 46 - 32 = 14 away; a "Fixed" directory of 48 would be 16
// away.
int sizeDistance(const ThemeDirectory& directory, int size)
{
    if (directory.type == "Fixed")
        return std::abs(directory.size - size);
    int low = directory.type == "Scalable" ? directory.minSize : directory.size - directory.threshold;
    int high = directory.type == "Scalable" ? directory.maxSize : directory.size + directory.threshold;
    return size < low ? low - size : size > high ? size - high : 0;
}

// The PNG of one icon name in one theme: a directory of the size, else the
// nearest one.
std::string lookupInTheme(const Theme& theme, const std::string& name, int size)
{
    std::string closest;
    int best = 1 << 30;
    for (const ThemeDirectory& directory : theme.directories) {
        // Directories for other display scales are ignored, even if they hold the only copy of the
        // icon.
        if (directory.scale != 1)
            continue;
        std::string path = theme.folder + "/" + directory.path + "/" + name + ".png";
        if (!isFile(path))
            continue;
        if (matchesSize(directory, size))
            return path;
        int distance = sizeDistance(directory, size);
        // The strict comparison lets the directory listed first win when two are equally near.
        if (distance < best) {
            best = distance;
            closest = path;
        }
    }
    return closest;
}

// Searches breadth first: the theme itself, then its parents in their listed order, then their
// parents. All names are tried in one theme before the next, so a generic icon in the starting
// theme beats a more specific one in a parent, and so does a nearest-size match. Returns an empty
// string when nothing is found.
std::string findIcon(const std::string& themeFolder, const std::vector<std::string>& names, int size)
{
    std::string base = themeFolder.substr(0, themeFolder.find_last_of('/'));
    std::vector<std::string> order = { themeFolder };
    for (size_t i = 0; i < order.size() && i < size_t(kMaxInheritDepth); ++i) {
        std::shared_ptr<Theme> current = theme(order[i]);
        for (const std::string& name : names) {
            std::string path = lookupInTheme(*current, name, size);
            if (!path.empty())
                return path;
        }
        for (const std::string& parent : current->inherits) {
            // Parents are sibling folders of the starting theme, so a name that would lead out of
            // that base folder is skipped.
            if (parent.find('/') != std::string::npos || parent == "..")
                continue;
            std::string folder = base + "/" + parent;
            bool known = false;
            for (const std::string& seen : order)
                known = known || seen == folder;
            // Queuing each folder once keeps themes that inherit from each other from being
            // searched again.
            if (!known)
                order.push_back(folder);
        }
    }
    return std::string();
}

// The theme names of the file's icon, most specific first, ending with the
// generic icon of its kind.
bool iconNames(const std::string& path, std::vector<std::string>& names)
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
        G_FILE_QUERY_INFO_NONE, nullptr, &error);
    g_object_unref(file);
    if (!info) {
        if (error)
            g_error_free(error);
        return false;
    }
    bool directory = g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY;
    GIcon* icon = g_file_info_get_icon(info);
    if (icon && G_IS_THEMED_ICON(icon)) {
        const gchar* const* themed = g_themed_icon_get_names(G_THEMED_ICON(icon));
        for (size_t i = 0; themed && themed[i]; ++i) {
            std::string name = themed[i];
            // The name becomes part of a file path in lookupInTheme, so one with a slash is
            // dropped. Symbolic variants are passed over as well.
            if (name.find("symbolic") == std::string::npos && name.find('/') == std::string::npos)
                names.push_back(name);
        }
    }
    // The icon and its name strings belong to info, so this must come after the names have been
    // copied.
    g_object_unref(info);
    if (directory) {
        names.push_back("folder");
        names.push_back("inode-directory");
    } else {
        names.push_back("application-x-generic");
        names.push_back("text-x-generic");
    }
    return true;
}

}

VHostImage::~VHostImage()
{
    if (m_native && m_native->surface)
        cairo_surface_destroy(m_native->surface);
    delete m_native;
}

std::shared_ptr<VHostImage> VHostImage::createWithContentsOfFile(const std::string& path)
{
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    // cairo reports failure through the status of a non-null error surface, which still has to be
    // destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    Native* native = new Native;
    native->surface = surface;
    return std::shared_ptr<VHostImage>(new VHostImage(native, width, height));
}

// Returns null for a side outside 1 to 4096 or when cairo cannot allocate the surface. A new
// bitmap starts fully transparent.
std::shared_ptr<VHostBitmapImageRep> VHostBitmapImageRep::create(int width, int height)
{
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide)
        return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    Native* native = new Native;
    native->surface = surface;
    return std::shared_ptr<VHostBitmapImageRep>(new VHostBitmapImageRep(native, width, height));
}

VHostBitmapImageRep::~VHostBitmapImageRep()
{
    if (m_native && m_native->surface)
        cairo_surface_destroy(m_native->surface);
    delete m_native;
}

bool VHostBitmapImageRep::drawImage(const VHostImage& image)
{
    if (!image.native() || !image.native()->surface)
        return false;
    cairo_t* context = cairo_create(m_native->surface);
    // The source operator replaces the old pixels, alpha included, instead of blending over them,
    // so the bitmap can be drawn into again.
    cairo_set_operator(context, CAIRO_OPERATOR_SOURCE);
    // Stretches the image over the whole bitmap, each axis on its own: a 128 by 64 image in a 32
    // by 32 bitmap is scaled by 0.25 and 0.5, so proportions are not kept.
    cairo_scale(context, double(m_width) / image.width(), double(m_height) / image.height());
    cairo_set_source_surface(context, image.native()->surface, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(context);
    // Edge pixels keep the image's own colour rather than fading into the
    // transparent outside.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_paint(context);
    // A cairo context keeps its first error, so this one check covers the calls above; it must be
    // read before the context is destroyed.
    bool ok = cairo_status(context) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(context);
    cairo_surface_flush(m_native->surface);
    return ok;
}

std::vector<uint8_t> VHostBitmapImageRep::pngData() const
{
    // Always 8-bit RGBA, even for an opaque image (cairo's own writer drops
    // the alpha channel then).
    std::vector<uint8_t> rows(size_t(m_width) * size_t(m_height) * 4);
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            uint32_t pixel = pixelAt(x, y);
            uint8_t* out = &rows[(size_t(y) * size_t(m_width) + size_t(x)) * 4];
            // pixelAt packs red in the top byte and alpha in the lowest, so the shifts give RGBA
            // order whatever the machine's byte order.
            out[0] = uint8_t(pixel >> 24);
            out[1] = uint8_t(pixel >> 16);
            out[2] = uint8_t(pixel >> 8);
            out[3] = uint8_t(pixel);
        }
    }
    std::vector<uint8_t> png;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!writer)
        return png;
    png_infop info = png_create_info_struct(writer);
    // libpng reports errors by jumping back to this setjmp, which then returns non-zero. The
    // writer is freed and an empty vector returned, so bytes already written are not handed out as
    // a PNG.
    if (!info || setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, info ? &info : nullptr);
        return std::vector<uint8_t>();
    }
    png_set_write_fn(
        writer, &png,
        [](png_structp state, png_bytep data, png_size_t length) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(state));
            out->insert(out->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(writer, info, png_uint_32(m_width), png_uint_32(m_height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    for (int y = 0; y < m_height; ++y)
        png_write_row(writer, &rows[size_t(y) * size_t(m_width) * 4]);
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return png;
}

// Returns the pixel as 0xRRGGBBAA with straight alpha. A position outside the bitmap gives 0, the
// same value as a fully transparent pixel.
uint32_t VHostBitmapImageRep::pixelAt(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return 0;
    cairo_surface_flush(m_native->surface);
    const unsigned char* data = cairo_image_surface_get_data(m_native->surface);
    int stride = cairo_image_surface_get_stride(m_native->surface);
    // The stride is in bytes and may exceed four times the width, so rows are found through it.
    uint32_t argb = *reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride) + size_t(x) * 4);
    uint32_t a = argb >> 24;
    // cairo stores colours already multiplied by alpha; this undoes it, with a / 2 rounding to
    // nearest and zero alpha kept from dividing. With alpha 128, a stored 64 becomes (64 * 255 +
    // 64) / 128 = 128, so the stored 0x80400020 is returned as 0x80004080.
    auto unpremultiply = [a](uint32_t c) { return a ? (c * 255 + a / 2) / a : 0; };
    uint32_t r = unpremultiply((argb >> 16) & 255);
    uint32_t g = unpremultiply((argb >> 8) & 255);
    uint32_t b = unpremultiply(argb & 255);
    return (r << 24) | (g << 16) | (b << 8) | a;
}

std::shared_ptr<VHostImage> VHostWorkspace::iconForFile(const std::string& path)
{
    std::vector<std::string> names;
    if (path.empty() || !iconNames(path, names))
        return nullptr;
    // iconTheme() has released the mutex by the time findIcon runs, which lets theme() take it
    // again.
    std::string found = findIcon(iconTheme(), names, kIconSize);
    return found.empty() ? nullptr : VHostImage::createWithContentsOfFile(found);
}

std::shared_ptr<VHostImage> VHostWorkspace::iconForFileType(uint32_t type)
{
    // Applications have the theme's executable icon, at the size the system
    // draws its large file-type icons.
    static constexpr int kFileTypeIconSize = 512;
    // The four characters are packed with the first in the top byte, so "APPL" is 0x4150504C.
    // Other types have no icon here.
    if (type != (uint32_t('A') << 24 | uint32_t('P') << 16 | uint32_t('P') << 8 | uint32_t('L')))
        return nullptr;
    // The size is only a request: if no directory matches 512, the nearest one is used and the
    // image keeps that file's own size.
    std::string found = findIcon(iconTheme(), { "application-x-executable", "application-x-generic" }, kFileTypeIconSize);
    return found.empty() ? nullptr : VHostImage::createWithContentsOfFile(found);
}

// Also empties the theme cache. A lookup already under way keeps its current theme through its
// shared pointer.
void VHostWorkspace::setIconThemeForTesting(const std::string& themeFolder)
{
    std::lock_guard<std::mutex> locker(gThemeMutex);
    gThemeOverride = themeFolder;
    // A test may rewrite its fixture between settings.
    gThemes.clear();
}

std::string VHostWorkspace::iconTheme()
{
    std::lock_guard<std::mutex> locker(gThemeMutex);
    return gThemeOverride.empty() ? std::string(kSystemTheme) : gThemeOverride;
}
