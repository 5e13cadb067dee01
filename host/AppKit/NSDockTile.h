#pragma once

#include <string>

// A tile in the Dock: the application's own, or a miniaturized window's. The
// badge label is the text in the red badge (empty: none); a window's tile
// shows the application's badge when it is asked to. Nothing is drawn; tests
// read what the Dock would show. Main thread only.
class NSDockTile {
public:
    // The application's tile.
    static NSDockTile* applicationDockTile();

    const std::string& badgeLabel() const { return m_badgeLabel; }
    void setBadgeLabel(const std::string& label) { m_badgeLabel = label; }
    bool showsApplicationBadge() const { return m_showsApplicationBadge; }
    void setShowsApplicationBadge(bool shows) { m_showsApplicationBadge = shows; }

private:
    std::string m_badgeLabel;
    bool m_showsApplicationBadge = false;
};
