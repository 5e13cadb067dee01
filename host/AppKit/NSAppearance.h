#pragma once

#include <string>
#include <vector>

inline constexpr const char* kNSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr const char* kNSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";

// An appearance by its name: the light one ("NSAppearanceNameAqua") or the
// dark one ("NSAppearanceNameDarkAqua"). Any thread.
class NSAppearance {
public:
    explicit NSAppearance(std::string name) : m_name(std::move(name)) { }

    const std::string& name() const { return m_name; }
    // Of the names, the one that suits this appearance best: its own, else
    // the light one; empty when neither is among them.
    std::string bestMatchFromAppearancesWithNames(const std::vector<std::string>& names) const;

private:
    std::string m_name;
};
