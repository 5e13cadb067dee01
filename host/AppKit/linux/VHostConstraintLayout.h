#pragma once

#include <gtk/gtk.h>

#include <vector>

// Lays a container's children out by constraints in the toolkit's terms,
// solved for that container alone and afresh on every measure and
// allocation (VHostConstraintSolver), so that a container's layout depends
// only on its constraints, its children's sizes and its own size. Each child
// also wishes to be its natural size and is at least its least size, as in
// the toolkit's own constraint layout, whose solver a window's containers
// share and which carries what one of them solved into the next solve of
// another. Main thread, as the toolkit is.
class VHostConstraintLayout {
public:
    // One constraint: target's attribute in relation to source's attribute
    // times the multiplier plus the constant. A null target or source is the
    // container itself; no source attribute makes the constant the value.
    struct Terms {
        GtkConstraintTarget* target = nullptr;
        GtkConstraintAttribute targetAttribute = GTK_CONSTRAINT_ATTRIBUTE_NONE;
        GtkConstraintRelation relation = GTK_CONSTRAINT_RELATION_EQ;
        GtkConstraintTarget* source = nullptr;
        GtkConstraintAttribute sourceAttribute = GTK_CONSTRAINT_ATTRIBUTE_NONE;
        double multiplier = 1;
        double constant = 0;
        int strength = GTK_CONSTRAINT_STRENGTH_REQUIRED;
        bool operator==(const Terms&) const = default;
    };

    // A layout manager holding the constraints, for gtk_widget_set_layout_manager
    // (the widget takes it). A constraint naming a widget that is neither the
    // container nor one of its children is left out of each solve.
    static GtkLayoutManager* create(std::vector<Terms> terms);
};
