/*
 * Asks for a file and keeps the accepted path. runModal takes one of two routes: the display's own
 * file chooser, or a window with two text fields run modally. Either way the folder and name pass
 * through chosenPath, which answers an empty string to refuse them; NSOpenPanel has its own
 * version that requires an existing entry. m_path is cleared at the start of each run, so an
 * earlier choice does not survive a cancel.
 */
#include "host/AppKit/NSSavePanel.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/VHostWindowBridge.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

std::string extensionOf(const std::string& name)
{
    // Only the last part counts: "a.tar.gz" gives "gz". A name such as ".profile" or "notes." has
    // no extension.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return std::string();
    return name.substr(dot + 1);
}

std::string joined(const std::string& directory, const std::string& name)
{
    // Without a folder the name stays relative; a folder ending in a slash, such as "/", gets no
    // second one.
    if (directory.empty())
        return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

}

NSSavePanel::NSSavePanel() = default;
NSSavePanel::~NSSavePanel() = default;

bool NSSavePanel::hasAllowedType(const std::string& name) const
{
    std::string extension = extensionOf(name);
    // The match is case-sensitive, and an empty list matches nothing, so callers test for an empty
    // list first.
    return std::find(m_allowedFileTypes.begin(), m_allowedFileTypes.end(), extension) != m_allowedFileTypes.end();
}

std::string NSSavePanel::chosenPath(const std::string& directory, const std::string& name) const
{
    // A name is one entry of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::string();
    std::string file = name;
    // With "txt" and "md" allowed, "a.md" stays and "a" becomes "a.txt". "a.png" becomes
    // "a.png.txt", unless other types are allowed, when it stays.
    if (!m_allowedFileTypes.empty() && !hasAllowedType(file)
        && (extensionOf(file).empty() || !m_allowsOtherFileTypes))
        file += "." + m_allowedFileTypes.front();
    return joined(directory, file);
}

int NSSavePanel::runModal()
{
    m_path.clear();
    // On a display the person chooses in the system's file chooser; the
    // choice is vetted as one typed into the panel's fields would be.
    VHostWindowBridge* bridge = VHostWindowBridge::active();
    // With a modal responder set, the panel's own window is used even on a display, so that
    // runModalForWindow is reached.
    if (bridge && !NSApplication::sharedApplication()->hasModalResponder()) {
        std::string chosen = bridge->runFileChooser(dynamic_cast<NSOpenPanel*>(this) != nullptr, m_title, m_directory, m_name);
        size_t slash = chosen.rfind('/');
        // The folder keeps its slash, so "/b.txt" splits into "/" and "b.txt". An answer without a
        // slash leaves the path empty, which counts as a cancel.
        if (slash != std::string::npos)
            m_path = chosenPath(chosen.substr(0, slash + 1), chosen.substr(slash + 1));
        // A choice that chosenPath refuses ends as a cancel here; the panel's own window would
        // stay open instead.
        return m_path.empty() ? kCancel : kOK;
    }
    m_window = NSWindow::create(NSMakeRect(0, 0, 520, 360), false);
    m_window->setTitle(m_title);
    auto directory = std::make_shared<NSTextField>(NSMakeRect(20, 300, 480, 22));
    directory->setIdentifier("directory");
    directory->setEditable(true);
    directory->setStringValue(m_directory);
    m_window->contentView()->addSubview(directory);
    auto name = std::make_shared<NSTextField>(NSMakeRect(20, 260, 480, 22));
    name->setIdentifier("name");
    name->setEditable(true);
    name->setStringValue(m_name);
    m_window->contentView()->addSubview(name);
    auto ok = std::make_shared<NSButton>(NSMakeRect(420, 12, 90, 32));
    ok->setIdentifier("ok");
    ok->setTitle("OK");
    ok->setKeyEquivalent("\r");
    // The action captures the panel itself, so the panel must live until the modal run is over.
    ok->setAction("ok:", [this](NSButton*) { confirm(); });
    m_window->contentView()->addSubview(ok);
    auto cancel = std::make_shared<NSButton>(NSMakeRect(320, 12, 90, 32));
    cancel->setIdentifier("cancel");
    cancel->setTitle("Cancel");
    cancel->setKeyEquivalent("\x1b");
    cancel->setAction("cancel:", [](NSButton*) { NSApplication::sharedApplication()->stopModalWithCode(kCancel); });
    m_window->contentView()->addSubview(cancel);

    // Returns once a button, or other code, stops the modal run with a code.
    int code = NSApplication::sharedApplication()->runModalForWindow(m_window);
    m_window->orderOut();
    m_window.reset();
    // Any code but kOK counts as a cancel and drops a path that confirm may have set.
    if (code != kOK) {
        m_path.clear();
        return kCancel;
    }
    return kOK;
}

void NSSavePanel::confirm()
{
    // Finds the fields by the identifiers given in runModal, so the two must change together. It
    // needs m_window, which is held only during the modal run.
    std::string path = chosenPath(m_window->outlet<NSTextField>("directory")->stringValue(),
        m_window->outlet<NSTextField>("name")->stringValue());
    // A refused entry leaves the modal run going, so the user can correct the fields or cancel.
    if (path.empty())
        return;
    m_path = path;
    NSApplication::sharedApplication()->stopModalWithCode(kOK);
}

std::string NSOpenPanel::chosenPath(const std::string& directory, const std::string& name) const
{
    if (name.empty())
        return std::string();
    std::string path = joined(directory, name);
    struct stat info;
    // stat follows symbolic links, so a link counts as what it points to, and a dangling one is
    // refused.
    if (stat(path.c_str(), &info) != 0)
        return std::string();
    // The allowed file types do not apply to folders.
    if (S_ISDIR(info.st_mode))
        return canChooseDirectories() ? path : std::string();
    if (!canChooseFiles() || !S_ISREG(info.st_mode))
        return std::string();
    // An existing file is taken or refused as named; unlike when saving, no extension is added.
    if (!allowedFileTypes().empty() && !hasAllowedType(name) && !allowsOtherFileTypes())
        return std::string();
    return path;
}

std::vector<std::string> NSOpenPanel::paths() const
{
    if (path().empty())
        return { };
    // A run yields one path at most.
    return { path() };
}
