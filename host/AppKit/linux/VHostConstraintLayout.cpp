/*
 * Lays out a GTK container's children by solving linear constraints. create hands a list of
 * constraint terms to a GObject layout manager, which keeps them for its lifetime. Each time GTK
 * calls measure or allocate, a new LayoutSystem numbers the current children, turns the terms and
 * the children's sizes into solver constraints and solves them; nothing but the terms is carried
 * over between calls. measure solves twice to get the natural and the least size, while allocate
 * fixes the container's size and places the children from the solution.
 */
#include "host/AppKit/linux/VHostConstraintLayout.h"

#include "host/AppKit/VHostConstraintSolver.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace {

using Solver = VHostConstraintSolver;

// GObject allocates this as zeroed memory and runs no C++ constructor, so the vector is held by
// pointer, made in init and deleted in finalize. parent_instance must stay first for the casts to
// and from GtkLayoutManager to hold.
struct VHostConstraintLayoutManager {
    GtkLayoutManager parent_instance;
    std::vector<VHostConstraintLayout::Terms>* terms;
};

struct VHostConstraintLayoutManagerClass {
    GtkLayoutManagerClass parent_class;
};

G_DEFINE_TYPE(VHostConstraintLayoutManager, vhost_constraint_layout_manager, GTK_TYPE_LAYOUT_MANAGER)

// Each child's left, top, width, height and baseline; then the container's
// width, height and baseline (its left and top are 0).
constexpr size_t kChildVariables = 5;
enum { kLeft, kTop, kWidth, kHeight, kBaseline };

// One container's system: its children as they are now, numbered in order,
// and its constraints in the solver's terms.
class LayoutSystem {
public:
    explicit LayoutSystem(GtkWidget* container)
        : m_container(container)
    {
        for (GtkWidget* child = gtk_widget_get_first_child(container); child;
             child = gtk_widget_get_next_sibling(child)) {
            m_index.emplace(child, m_children.size());
            m_children.push_back(child);
        }
        // The container's variables follow the children's: with two children m_own is 10, the
        // container's width, height and baseline are 10, 11 and 12, and the second child's width
        // is 1 * 5 + 2 = 7.
        m_own = m_children.size() * kChildVariables;
        for (size_t index = 0; index < m_children.size(); ++index) {
            // Sizes may not go below 0, hidden children's included, while positions are left free.
            for (size_t size : { size_t(kWidth), size_t(kHeight) })
                m_constraints.push_back(
                    { { { index * kChildVariables + size, 1 } }, 0, Solver::kGreaterOrEqual, Solver::kRequired });
        }
        for (size_t size : { width(), height() })
            m_constraints.push_back({ { { size, 1 } }, 0, Solver::kGreaterOrEqual, Solver::kRequired });
    }

    size_t width() const { return m_own; }
    size_t height() const { return m_own + 1; }
    size_t count() const { return m_own + 3; }
    const std::vector<GtkWidget*>& children() const { return m_children; }
    std::vector<Solver::Constraint>& constraints() { return m_constraints; }

    // Written as variable - value = 0, since the solver compares the sum of the terms and the
    // constant with 0.
    void set(size_t variable, double value, double strength)
    {
        m_constraints.push_back({ { { variable, 1 } }, -value, Solver::kEqual, strength });
    }

    // Turns target = multiplier * source + constant into target - multiplier * source - constant =
    // 0. A left edge 8 after another child's right becomes left - otherLeft - otherWidth - 8 = 0.
    // Terms that name a widget no longer a child are dropped whole.
    void add(const VHostConstraintLayout::Terms& terms)
    {
        Solver::Constraint constraint;
        if (!expression(terms.target, terms.targetAttribute, 1, constraint))
            return;
        if (terms.sourceAttribute != GTK_CONSTRAINT_ATTRIBUTE_NONE
            && !expression(terms.source, terms.sourceAttribute, -terms.multiplier, constraint))
            return;
        constraint.constant -= terms.constant;
        // GTK's relations are -1, 0 and 1, and the cast relies on the solver's using the same
        // values.
        constraint.relation = Solver::Relation(std::clamp(int(terms.relation), -1, 1));
        constraint.strength = terms.strength;
        m_constraints.push_back(std::move(constraint));
    }

    // Each child that is laid out is at least its least size and wishes to
    // be its natural one.
    void addChildSizes()
    {
        for (size_t index = 0; index < m_children.size(); ++index) {
            GtkWidget* child = m_children[index];
            if (!gtk_widget_should_layout(child))
                continue;
            GtkRequisition least;
            GtkRequisition natural;
            gtk_widget_get_preferred_size(child, &least, &natural);
            size_t base = index * kChildVariables;
            m_constraints.push_back(
                { { { base + kWidth, 1 } }, -double(least.width), Solver::kGreaterOrEqual, Solver::kRequired });
            m_constraints.push_back(
                { { { base + kHeight, 1 } }, -double(least.height), Solver::kGreaterOrEqual, Solver::kRequired });
            set(base + kWidth, natural.width, GTK_CONSTRAINT_STRENGTH_MEDIUM);
            set(base + kHeight, natural.height, GTK_CONSTRAINT_STRENGTH_MEDIUM);
        }
    }

    std::vector<double> solve() const { return Solver::solve(count(), m_constraints); }

private:
    // The attribute as terms added to the constraint, times the factor.
    bool expression(GtkConstraintTarget* target, GtkConstraintAttribute attribute, double factor,
        Solver::Constraint& constraint) const
    {
        bool own = !target || target == GTK_CONSTRAINT_TARGET(m_container);
        GtkWidget* widget = m_container;
        size_t base = 0;
        if (!own) {
            // Looked up by address alone: a target that is not a child now
            // may be gone.
            auto found = m_index.find(reinterpret_cast<GtkWidget*>(target));
            if (found == m_index.end())
                return false;
            widget = found->first;
            base = found->second * kChildVariables;
        }
        // Start and end follow the direction of the widget they belong to, so in a right-to-left
        // widget start becomes its right edge.
        bool rightToLeft = gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL;
        if (attribute == GTK_CONSTRAINT_ATTRIBUTE_START)
            attribute = rightToLeft ? GTK_CONSTRAINT_ATTRIBUTE_RIGHT : GTK_CONSTRAINT_ATTRIBUTE_LEFT;
        else if (attribute == GTK_CONSTRAINT_ATTRIBUTE_END)
            attribute = rightToLeft ? GTK_CONSTRAINT_ATTRIBUTE_LEFT : GTK_CONSTRAINT_ATTRIBUTE_RIGHT;
        // The container's left and top are 0: only its sizes are variables.
        std::optional<size_t> left;
        std::optional<size_t> top;
        size_t width = own ? this->width() : base + kWidth;
        size_t height = own ? this->height() : base + kHeight;
        size_t baseline = own ? m_own + 2 : base + kBaseline;
        if (!own) {
            left = base + kLeft;
            top = base + kTop;
        }
        // An absent variable adds no term, so the container's right comes out as its width alone.
        auto term = [&](std::optional<size_t> variable, double coefficient) {
            if (variable)
                constraint.terms.push_back({ *variable, coefficient * factor });
        };
        switch (attribute) {
        case GTK_CONSTRAINT_ATTRIBUTE_LEFT: term(left, 1); break;
        case GTK_CONSTRAINT_ATTRIBUTE_TOP: term(top, 1); break;
        case GTK_CONSTRAINT_ATTRIBUTE_WIDTH: term(width, 1); break;
        case GTK_CONSTRAINT_ATTRIBUTE_HEIGHT: term(height, 1); break;
        case GTK_CONSTRAINT_ATTRIBUTE_RIGHT:
            term(left, 1);
            term(width, 1);
            break;
        case GTK_CONSTRAINT_ATTRIBUTE_BOTTOM:
            term(top, 1);
            term(height, 1);
            break;
        case GTK_CONSTRAINT_ATTRIBUTE_CENTER_X:
            term(left, 1);
            term(width, 0.5);
            break;
        case GTK_CONSTRAINT_ATTRIBUTE_CENTER_Y:
            term(top, 1);
            term(height, 0.5);
            break;
        case GTK_CONSTRAINT_ATTRIBUTE_BASELINE: term(baseline, 1); break;
        default: return false;
        }
        return true;
    }

    GtkWidget* m_container;
    std::vector<GtkWidget*> m_children;
    std::map<GtkWidget*, size_t> m_index;
    size_t m_own = 0;
    std::vector<Solver::Constraint> m_constraints;
};

// A size as a whole number of pixels that holds it (a solved size is a
// whole number but for rounding).
int wholePixels(double size)
{
    // The 1e-6 absorbs rounding: 100.0000001 stays 100, while 100.2 becomes 101.
    return int(std::ceil(std::max(0.0, size) - 1e-6));
}

// The natural size must be solved first, because constraints pile up in the system and the later
// pull towards 0 would remain in it. With a child of least width 40 and natural 100 tied to both
// edges, the first solve gives 100 and the second 40.
void measure(GtkLayoutManager* manager, GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum,
    int* natural, int* minimumBaseline, int* naturalBaseline)
{
    auto* layout = reinterpret_cast<VHostConstraintLayoutManager*>(manager);
    LayoutSystem system(widget);
    bool horizontal = orientation == GTK_ORIENTATION_HORIZONTAL;
    size_t size = horizontal ? system.width() : system.height();
    // Strong, not required, so that a given size too small for the children's least sizes yields
    // to them instead of contradicting them.
    if (forSize > 0)
        system.set(horizontal ? system.height() : system.width(), forSize, GTK_CONSTRAINT_STRENGTH_STRONG);
    for (const VHostConstraintLayout::Terms& terms : *layout->terms)
        system.add(terms);
    system.addChildSizes();
    int best = wholePixels(system.solve()[size]);
    // The least size: the container pressed towards nothing, harder than
    // any child's wish but below what is required.
    system.set(size, 0, GTK_CONSTRAINT_STRENGTH_STRONG);
    int least = wholePixels(system.solve()[size]);
    if (minimum)
        *minimum = least;
    // GTK needs the natural size to be no less than the minimum.
    if (natural)
        *natural = std::max(least, best);
    // -1 tells GTK that there is no baseline.
    if (minimumBaseline)
        *minimumBaseline = -1;
    if (naturalBaseline)
        *naturalBaseline = -1;
}

void allocate(GtkLayoutManager* manager, GtkWidget* widget, int width, int height, int)
{
    auto* layout = reinterpret_cast<VHostConstraintLayoutManager*>(manager);
    LayoutSystem system(widget);
    // Required here, unlike in measure, as GTK has already settled the container's size.
    system.set(system.width(), width, Solver::kRequired);
    system.set(system.height(), height, Solver::kRequired);
    for (const VHostConstraintLayout::Terms& terms : *layout->terms)
        system.add(terms);
    system.addChildSizes();
    std::vector<double> values = system.solve();
    for (size_t index = 0; index < system.children().size(); ++index) {
        GtkWidget* child = system.children()[index];
        if (!gtk_widget_should_layout(child))
            continue;
        const double* value = &values[index * kChildVariables];
        // Position rounds down and size up, so a child does not get less than its solved size:
        // left 10.5 and width 20.2 become 10 and 21.
        GtkAllocation allocation = { int(std::floor(value[kLeft])), int(std::floor(value[kTop])),
            int(std::ceil(std::max(0.0, value[kWidth]))), int(std::ceil(std::max(0.0, value[kHeight]))) };
        // A baseline left at 0 or below counts as none, -1 for GTK.
        int baseline = value[kBaseline] > 0 ? int(std::floor(value[kBaseline])) : -1;
        gtk_widget_size_allocate(child, &allocation, baseline);
    }
}

void vhost_constraint_layout_manager_init(VHostConstraintLayoutManager* layout)
{
    layout->terms = new std::vector<VHostConstraintLayout::Terms>();
}

void finalize(GObject* object)
{
    delete reinterpret_cast<VHostConstraintLayoutManager*>(object)->terms;
    G_OBJECT_CLASS(vhost_constraint_layout_manager_parent_class)->finalize(object);
}

void vhost_constraint_layout_manager_class_init(VHostConstraintLayoutManagerClass* type)
{
    G_OBJECT_CLASS(type)->finalize = finalize;
    GTK_LAYOUT_MANAGER_CLASS(type)->measure = measure;
    GTK_LAYOUT_MANAGER_CLASS(type)->allocate = allocate;
}

}

GtkLayoutManager* VHostConstraintLayout::create(std::vector<Terms> terms)
{
    // The caller gets the only reference. init has already made the empty vector that the terms
    // move into; widgets named by them are not kept alive.
    auto* layout
        = static_cast<VHostConstraintLayoutManager*>(g_object_new(vhost_constraint_layout_manager_get_type(), nullptr));
    *layout->terms = std::move(terms);
    return GTK_LAYOUT_MANAGER(layout);
}
