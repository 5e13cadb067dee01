#pragma once

#include "host/AppKit/NSView.h"
#include "host/Foundation/NSObject.h"

#include <memory>

// Runs one view: loadView makes it on first use of view. Main thread only.
class NSViewController : public NSObject {
public:
    NSView* view()
    {
        if (!m_view)
            loadView();
        return m_view.get();
    }
    std::shared_ptr<NSView> sharedView()
    {
        view();
        return m_view;
    }
    bool isViewLoaded() const { return bool(m_view); }

protected:
    // A plain view unless a subclass makes its own.
    virtual void loadView() { setView(std::make_shared<NSView>()); }
    void setView(std::shared_ptr<NSView> view) { m_view = std::move(view); }
    ~NSViewController() override = default;

private:
    std::shared_ptr<NSView> m_view;
};
