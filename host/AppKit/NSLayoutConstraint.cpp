/*
 * Builds constraint records, keeps them on views and takes views out of their parents; no layout
 * is computed from the records here. A view shares ownership of its constraints and tells them
 * apart by address, so adding one twice holds it once, while two with equal values are both held.
 * The views a constraint names are raw pointers, which do not keep them alive.
 */
#include "host/AppKit/NSLayoutConstraint.h"

#include "host/AppKit/NSView.h"

#include <algorithm>

std::shared_ptr<NSLayoutConstraint> NSLayoutConstraint::create(NSView* first, Attribute firstAttribute,
    Relation relation, NSView* second, Attribute secondAttribute, double multiplier, double constant)
{
    // The constructor is private and out of reach of std::make_shared, hence the plain new.
    std::shared_ptr<NSLayoutConstraint> constraint(new NSLayoutConstraint);
    constraint->m_first = first;
    constraint->m_firstAttribute = firstAttribute;
    constraint->m_relation = relation;
    constraint->m_second = second;
    constraint->m_secondAttribute = secondAttribute;
    constraint->m_multiplier = multiplier;
    constraint->m_constant = constant;
    return constraint;
}

std::vector<std::shared_ptr<NSLayoutConstraint>> NSLayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, std::vector<NSView*> views)
{
    std::shared_ptr<NSLayoutConstraint> constraint(new NSLayoutConstraint);
    constraint->m_format = format;
    // The first two views also become the items, or null when there are fewer; with three, the
    // last is found only through formatViews(). Both must be read before the list is moved from
    // below.
    constraint->m_first = views.empty() ? nullptr : views.front();
    constraint->m_second = views.size() > 1 ? views[1] : nullptr;
    constraint->m_formatViews = std::move(views);
    return { constraint };
}

void NSView::addConstraint(std::shared_ptr<NSLayoutConstraint> constraint)
{
    // A null constraint is ignored.
    if (constraint && !hasConstraint(constraint.get()))
        m_constraints.push_back(std::move(constraint));
}

void NSView::addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints)
{
    for (const std::shared_ptr<NSLayoutConstraint>& constraint : constraints)
        addConstraint(constraint);
}

void NSView::removeConstraint(const NSLayoutConstraint* constraint)
{
    // Drops this view's share only; the constraint lives on if someone else holds it. One that
    // isn't held here changes nothing.
    std::erase_if(m_constraints,
        [constraint](const std::shared_ptr<NSLayoutConstraint>& entry) { return entry.get() == constraint; });
}

void NSView::removeConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints)
{
    for (const std::shared_ptr<NSLayoutConstraint>& constraint : constraints)
        removeConstraint(constraint.get());
}

bool NSView::hasConstraint(const NSLayoutConstraint* constraint) const
{
    return std::any_of(m_constraints.begin(), m_constraints.end(),
        [constraint](const std::shared_ptr<NSLayoutConstraint>& entry) { return entry.get() == constraint; });
}

void NSView::removeFromSuperview()
{
    // Calling this on a view without a parent does nothing. One that has a parent must be owned by
    // a shared_ptr, or shared_from_this() below throws.
    NSView* parent = m_superview;
    if (!parent)
        return;
    // Keeps the view alive until it has left the list.
    std::shared_ptr<NSView> self = shared_from_this();
    // The parent was copied above because this clears the only link to it before its list is
    // changed.
    m_superview = nullptr;
    std::erase_if(parent->m_subviews, [this](const std::shared_ptr<NSView>& entry) { return entry.get() == this; });
}
