#pragma once

#include <functional>
#include <memory>
#include <string>

class NSWindow;

// The application's nibs: each a named builder of one window with its views,
// their frames, texts and outlet names (the views' identifiers). The program
// registers its nibs at start-up, as it ships them among its resources; a
// window controller loads its window from one by name. Any thread.
class NSNib {
public:
    using Builder = std::function<std::shared_ptr<NSWindow>()>;

    // Answers true so that a namespace-scope constant can register a nib; a
    // second nib of the same name replaces the first.
    static bool registerNib(const std::string& name, Builder builder);
    // A new window from the nib, or null when there is no nib of that name.
    static std::shared_ptr<NSWindow> instantiate(const std::string& name);
};
