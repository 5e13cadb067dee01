#pragma once

#include <memory>
#include <string>
#include <vector>

class NSView;

// A layout constraint of the widget tree: first.attribute relation
// second.attribute x multiplier + constant, at a priority (1000 is required;
// a lower one gives way to a required one). The headless tree records them on
// the views that hold them; a window bridge on a display solves them and the
// frames it lays out become the views' frames. A visual-format constraint
// keeps its format text and its views in the order of their names in it.
// Main thread only.
class NSLayoutConstraint {
public:
    enum Attribute { kNotAnAttribute = 0, kLeft, kRight, kTop, kBottom, kLeading, kTrailing, kWidth, kHeight,
        kCenterX, kCenterY };
    enum Relation { kLessThanOrEqual = -1, kEqual = 0, kGreaterThanOrEqual = 1 };

    static std::shared_ptr<NSLayoutConstraint> create(NSView* first, Attribute firstAttribute, Relation relation,
        NSView* second, Attribute secondAttribute, double multiplier, double constant);
    // The constraints of one visual format over the named views (recorded as
    // one constraint that carries the format).
    static std::vector<std::shared_ptr<NSLayoutConstraint>> constraintsWithVisualFormat(
        const std::string& format, std::vector<NSView*> views);

    NSView* firstItem() const { return m_first; }
    NSView* secondItem() const { return m_second; }
    Attribute firstAttribute() const { return m_firstAttribute; }
    Attribute secondAttribute() const { return m_secondAttribute; }
    Relation relation() const { return m_relation; }
    double multiplier() const { return m_multiplier; }
    double constant() const { return m_constant; }
    void setConstant(double constant) { m_constant = constant; }
    static constexpr double kPriorityRequired = 1000;
    double priority() const { return m_priority; }
    void setPriority(double priority) { m_priority = priority; }
    const std::string& visualFormat() const { return m_format; }
    const std::vector<NSView*>& formatViews() const { return m_formatViews; }
    // The name a nib gives it.
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(const std::string& identifier) { m_identifier = identifier; }

private:
    NSLayoutConstraint() = default;

    NSView* m_first = nullptr;
    NSView* m_second = nullptr;
    Attribute m_firstAttribute = kNotAnAttribute;
    Attribute m_secondAttribute = kNotAnAttribute;
    Relation m_relation = kEqual;
    double m_multiplier = 1;
    double m_constant = 0;
    double m_priority = kPriorityRequired;
    std::string m_format;
    std::vector<NSView*> m_formatViews;
    std::string m_identifier;
};
