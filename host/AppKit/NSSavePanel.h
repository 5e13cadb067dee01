#pragma once

#include "host/AppKit/NSWindow.h"

#include <memory>
#include <string>
#include <vector>

// The save panel of the headless widget tree. runModal shows it as a window
// in a modal session (the nested loop runs the main thread's work) with the
// fields "directory" and "name" and the buttons "ok" and "cancel"; a test's
// modal responder types into the fields and clicks as a user would. OK
// answers kOK with the chosen path (the directory joined with the name, the
// first allowed type appended when the name has no extension, or an
// extension others are not allowed to take); Cancel, or a session nobody
// answers, answers kCancel. Main thread only.
class NSSavePanel {
public:
    static constexpr int kCancel = 0;
    static constexpr int kOK = 1;

    NSSavePanel();
    virtual ~NSSavePanel();
    NSSavePanel(const NSSavePanel&) = delete;
    NSSavePanel& operator=(const NSSavePanel&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    const std::string& nameFieldStringValue() const { return m_name; }
    void setNameFieldStringValue(const std::string& name) { m_name = name; }
    const std::string& directory() const { return m_directory; }
    void setDirectory(const std::string& directory) { m_directory = directory; }
    const std::vector<std::string>& allowedFileTypes() const { return m_allowedFileTypes; }
    void setAllowedFileTypes(std::vector<std::string> types) { m_allowedFileTypes = std::move(types); }
    bool allowsOtherFileTypes() const { return m_allowsOtherFileTypes; }
    void setAllowsOtherFileTypes(bool on) { m_allowsOtherFileTypes = on; }
    bool isExtensionHidden() const { return m_extensionHidden; }
    void setExtensionHidden(bool hidden) { m_extensionHidden = hidden; }
    bool canCreateDirectories() const { return m_canCreateDirectories; }
    void setCanCreateDirectories(bool on) { m_canCreateDirectories = on; }

    int runModal();
    // The chosen file's path after kOK; empty otherwise.
    const std::string& path() const { return m_path; }
    // The panel's window while it runs (null otherwise).
    NSWindow* window() const { return m_window.get(); }

protected:
    // Checks the user's choice; the path to answer, or empty to stay open.
    virtual std::string chosenPath(const std::string& directory, const std::string& name) const;
    bool hasAllowedType(const std::string& name) const;

private:
    void confirm();

    std::string m_title;
    std::string m_name;
    std::string m_directory;
    std::vector<std::string> m_allowedFileTypes;
    bool m_allowsOtherFileTypes = false;
    bool m_extensionHidden = true;
    bool m_canCreateDirectories = false;
    std::string m_path;
    std::shared_ptr<NSWindow> m_window;
};

// The open panel: the same window; OK takes only an existing entry of an
// allowed kind (a file of an allowed type when files may be chosen, a folder
// when folders may be), else the panel stays open.
class NSOpenPanel : public NSSavePanel {
public:
    bool canChooseFiles() const { return m_canChooseFiles; }
    void setCanChooseFiles(bool on) { m_canChooseFiles = on; }
    bool canChooseDirectories() const { return m_canChooseDirectories; }
    void setCanChooseDirectories(bool on) { m_canChooseDirectories = on; }
    bool allowsMultipleSelection() const { return m_allowsMultipleSelection; }
    void setAllowsMultipleSelection(bool on) { m_allowsMultipleSelection = on; }
    // The chosen paths after kOK (one here: the user picks one entry).
    std::vector<std::string> paths() const;

protected:
    std::string chosenPath(const std::string& directory, const std::string& name) const override;

private:
    bool m_canChooseFiles = true;
    bool m_canChooseDirectories = false;
    bool m_allowsMultipleSelection = false;
};
