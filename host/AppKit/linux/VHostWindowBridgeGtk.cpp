#include "host/AppKit/VHostWindowBridge.h"

#include "host/AppKit/NSAppearance.h"
#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSImage.h"
#include "host/AppKit/NSDockTile.h"
#include "host/AppKit/NSImageView.h"
#include "host/AppKit/NSLayoutConstraint.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSPopUpButton.h"
#include "host/AppKit/NSScrollView.h"
#include "host/AppKit/NSStatusBar.h"
#include "host/AppKit/NSSegmentedControl.h"
#include "host/AppKit/NSTableView.h"
#include "host/AppKit/NSTextView.h"
#include "host/AppKit/NSToolbar.h"
#include "host/AppKit/NSUserNotification.h"
#include "host/AppKit/NSView.h"
#include "host/AppKit/NSWindow.h"
#include "host/AppKit/VHostAlert.h"
#include "host/AppKit/linux/VHostConstraintLayout.h"
#include "host/AppKit/linux/VHostStatusNotifierItem.h"
#include "host/Foundation/VHostMainThread.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <vector>

// The window bridge on GTK 4. Each window of the model is a GtkWindow; each
// view is the GTK widget of its kind, and each view that holds subviews lays
// them out with a constraint layout of its own (VHostConstraintLayout): the
// model's constraints (those made in code and the visual-format ones, which
// GTK's parser reads) are solved there, and where they leave a view open it
// keeps its model frame (the model counts from the bottom left of the
// superview, GTK from the top left; a table's rows count from the top, as it
// is flipped). Once GTK has laid a window out, the frames it gave are
// written back into the model, so that the model's frames are the geometry
// on the screen.
// Widgets carry the view's identifier as their name and accessible
// description, so that assistive software finds them as tests do. A user's
// act on a widget goes to the model's own user entry points (click,
// typeText, pickItem, clickSegment), and the model's answer is drawn at once.
//
// The executor is a GLib source: its tasks run as they fall due, in queue
// order, and its wake-ups wake the GLib loop from any thread. The owner's
// run loop (sockets, timers) runs one pass at a time from a 10 ms source.
// Main thread only.
namespace {

constexpr int kCheckMilliseconds = 50;
constexpr int kRunLoopPassMilliseconds = 10;
// A session bus that could not be reached is asked for again after this long.
constexpr int kBusRetrySeconds = 10;
// The notification server's numbers of notifications shown, of which only so
// many are kept.
constexpr size_t kMaximumNotifications = 256;
// A view's model frame is a wish: above a widget's natural size, below every
// constraint of the model.
constexpr int kFrameWishStrength = 1000000;
// Along an axis that constraints name, the frame is a faint wish: its size
// above a widget's natural size, its place below everything.
constexpr int kFaintSizeStrength = 10000;
constexpr int kFaintPlaceStrength = 10;
enum { kHorizontal = 1, kVertical = 2 };
// A window's size is a weaker wish than its views' frames: where the
// constraints run from edge to edge, the window takes the size they give
// rather than stretching a view to keep its own.
constexpr int kWindowWishStrength = kFrameWishStrength / 10;
// Nested views and menus beyond this depth are not laid out.
constexpr int kMaximumViewDepth = 64;
// A table's columns beyond this many are not drawn.
constexpr size_t kMaximumTableColumns = 64;
// Paints a window is given to take a size asked of it before the size it has
// is taken as its answer.
constexpr int kResizePasses = 8;

class VHostWindowBridgeGtk;
VHostWindowBridgeGtk* gBridge = nullptr;

// The toolkit's warnings, kept for the bridge's callers and written as the
// library writes them. The writer is the process's for good (the library
// takes one once), so it keeps them only while a bridge runs. Any thread
// may log.
constexpr size_t kMaximumWarnings = 100;
std::mutex gWarningsLock;
std::vector<std::string> gToolkitWarnings;
bool gKeepingWarnings = false;

GLogWriterOutput keepWarnings(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
        std::string domain;
        std::string message;
        for (gsize index = 0; index < count; ++index) {
            const GLogField& field = fields[index];
            if (field.length >= 0)
                continue;
            if (!strcmp(field.key, "GLIB_DOMAIN"))
                domain = static_cast<const char*>(field.value);
            else if (!strcmp(field.key, "MESSAGE"))
                message = static_cast<const char*>(field.value);
        }
        std::lock_guard<std::mutex> locked(gWarningsLock);
        if (gKeepingWarnings) {
            if (gToolkitWarnings.size() >= kMaximumWarnings)
                gToolkitWarnings.erase(gToolkitWarnings.begin());
            gToolkitWarnings.push_back(domain + ": " + message);
        }
    }
    return g_log_writer_default(level, fields, count, data);
}

// One widget of a model view and what was last copied into it, so that a
// refresh touches GTK only where the model changed.
struct ViewRecord {
    std::weak_ptr<NSView> view;
    GtkWidget* widget = nullptr;
    // Where the view's subviews go: the widget itself, or a scrolled
    // window's child.
    GtkWidget* container = nullptr;
    GtkWidget* parent = nullptr;
    std::string text;
    std::string title;
    std::string tooltip;
    std::string identifier;
    int state = -1;
    int selected = -2;
    double fraction = -1;
    int enabled = -1;
    int hidden = -1;
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    std::vector<std::string> items;
    std::vector<int> segmentsEnabled;
    std::string look;
    std::string image;
    // The radio button that leads this one's group (null: it leads), once
    // it has been joined.
    GtkWidget* radioLeader = nullptr;
    bool radioGrouped = false;
    // A label's wrapping width (none: one line).
    int wrapWidth = -2;
    bool seen = false;
    // The axes the parent's constraints name the view along.
    int axes = -1;
    // The axes along which the constraints make the view nothing wide or
    // high, so that it is not shown.
    int collapsed = 0;
    // A table's row view: the bridge holds its widget, which moves from one
    // list item to another and outlives the items the list lets go.
    bool heldRow = false;
};

// One constraint of a container's layout, in its terms.
using ConstraintTerms = VHostConstraintLayout::Terms;

// A view's layout of its subviews, as the terms of every constraint in it,
// so that it can be made again whole: the model's constraints and the shape
// they were made from (to know when to make them again), the bridge's own
// (a holder of row texts or of an image), each child's frame wishes (left,
// top, width, height) and the root's size wishes (a window's content).
// A layout's constraints are fixed when it is made: a container whose terms
// changed gets a new layout holding all of them, and one that loses a child
// is emptied at once.
struct ContainerRecord {
    std::string shape;
    std::vector<ConstraintTerms> constraints;
    std::vector<ConstraintTerms> own;
    std::map<GtkWidget*, std::array<std::optional<ConstraintTerms>, 4>> wishes;
    int wishedSize[2] = { -1, -1 };
};

struct WindowRecord {
    std::weak_ptr<NSWindow> window;
    GtkWidget* gtkWindow = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menuBar = nullptr;
    // The window's toolbar under the menu bar: a row of toggle buttons, one
    // an item, the selected one pressed.
    GtkWidget* toolbar = nullptr;
    std::string toolbarShape;
    GtkWidget* fixed = nullptr;
    std::string menuShape;
    // The menu bar's items by action number.
    std::vector<std::weak_ptr<NSMenuItem>> menuItems;
    std::string title;
    int width = -1;
    int height = -1;
    // Paints left in which the window may still be taking the size last
    // asked of it.
    int resizePasses = 0;
    int modal = -1;
    NSWindow* transientFor = nullptr;
    bool shown = false;
    int urgent = -1;
    // Where the window was last placed on the screen (from the top left).
    int left = INT_MIN;
    int top = INT_MIN;
    // The window's frame clock, after whose paint the frames are read back.
    GdkFrameClock* clock = nullptr;
    gulong paintHandler = 0;
};

// The rows of a table drawn as a list: only their count, each item made when
// the list asks for it, so that a table of many rows costs the list nothing
// per row it does not show.
struct VRowList {
    GObject parent;
    guint count;
};
struct VRowListClass {
    GObjectClass parentClass;
};
GType v_row_list_get_type();

void v_row_list_model_init(GListModelInterface* interface)
{
    interface->get_item_type = [](GListModel*) -> GType { return G_TYPE_OBJECT; };
    interface->get_n_items = [](GListModel* list) -> guint {
        return reinterpret_cast<VRowList*>(list)->count;
    };
    interface->get_item = [](GListModel* list, guint position) -> gpointer {
        if (position >= reinterpret_cast<VRowList*>(list)->count)
            return nullptr;
        return g_object_new(G_TYPE_OBJECT, nullptr);
    };
}

G_DEFINE_TYPE_WITH_CODE(VRowList, v_row_list, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, v_row_list_model_init))

void v_row_list_class_init(VRowListClass*) { }
void v_row_list_init(VRowList* list) { list->count = 0; }

// The list takes or gives up rows at one end: the end of the model's last
// row, which is the list's bottom for a flipped table and its top for one
// that counts from the bottom.
void setRowCount(VRowList* list, guint count, bool atBottom)
{
    guint old = list->count;
    if (old == count)
        return;
    list->count = count;
    guint kept = std::min(old, count);
    g_list_model_items_changed(G_LIST_MODEL(list), atBottom ? kept : 0, old - kept, count - kept);
}

// A view-based table in a scroll view, drawn as a list view in the scroll
// view's scrolled window. The list binds items for the rows around those in
// sight (a few hundred at most), each as high as its model row; an item
// whose row the model shows (inside its clip view) holds the widget of the
// model's own row view, which the model reuses through
// makeViewWithIdentifier. Kept on the scrolled window and freed with it; the
// signals it connected go with it.
struct TableRecord {
    ~TableRecord()
    {
        g_signal_handlers_disconnect_by_data(factory, this);
        g_signal_handlers_disconnect_by_data(selection, this);
        g_signal_handlers_disconnect_by_data(adjustment, this);
        g_object_unref(factory);
        g_object_unref(selection);
        g_object_unref(adjustment);
    }
    GtkWidget* scrolled = nullptr;
    GtkWidget* list = nullptr;
    GtkListItemFactory* factory = nullptr;
    GtkSingleSelection* selection = nullptr;
    GtkAdjustment* adjustment = nullptr;
    VRowList* rows = nullptr;
    bool flipped = true;
    std::set<GtkListItem*> bound;
    // The clip view's scrolled point last matched with the list, and the
    // list's position of the row to bring into sight for it.
    double scrolledY = -1;
    guint pendingTarget = GTK_INVALID_LIST_POSITION;
    guint rangeIdle = 0;
    int enabled = -1;
    int highlight = -2;
};

TableRecord* tableRecordOf(GtkWidget* widget)
{
    return widget ? static_cast<TableRecord*>(g_object_get_data(G_OBJECT(widget), "kt-table")) : nullptr;
}

// A scroll view whose document is a table is drawn as a list.
NSTableView* listedTable(NSView* view)
{
    auto* scroll = dynamic_cast<NSScrollView*>(view);
    return scroll ? dynamic_cast<NSTableView*>(scroll->documentView()) : nullptr;
}

// A row's slot in its list item: as high as the model's row and its spacing,
// the row's widget at its top, as wide as the list.
GtkWidget* newRowSlot()
{
    GtkWidget* slot = gtk_fixed_new();
    gtk_widget_set_layout_manager(slot,
        gtk_custom_layout_new(nullptr,
            [](GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural, int* minimumBaseline,
                int* naturalBaseline) {
                int size = 0;
                if (orientation == GTK_ORIENTATION_VERTICAL) {
                    size = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "kt-row-height"))
                        + GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "kt-row-spacing"));
                }
                if (minimum)
                    *minimum = size;
                if (natural)
                    *natural = size;
                if (minimumBaseline)
                    *minimumBaseline = -1;
                if (naturalBaseline)
                    *naturalBaseline = -1;
            },
            [](GtkWidget* widget, int width, int, int) {
                int height = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "kt-row-height"));
                for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
                     child = gtk_widget_get_next_sibling(child)) {
                    int ignored = 0;
                    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &ignored, nullptr, nullptr, nullptr);
                    GtkAllocation allocation = { 0, 0, width, height };
                    gtk_widget_size_allocate(child, &allocation, -1);
                }
            }));
    return slot;
}

// The row the model scrolled to comes into sight once the list has laid its
// rows out (before, the list has nothing to scroll).
void scrollToPending(TableRecord& table)
{
    if (table.pendingTarget == GTK_INVALID_LIST_POSITION || gtk_widget_get_height(table.list) <= 0
        || gtk_adjustment_get_upper(table.adjustment) <= 0)
        return;
    guint target = table.pendingTarget;
    table.pendingTarget = GTK_INVALID_LIST_POSITION;
    // NOTE: a person's wheel that ran past the list's end leaves the
    // scrolled window easing back to that end on its frame clock, which
    // would undo the model's scroll: the easing is stopped.
    gtk_scrolled_window_set_kinetic_scrolling(GTK_SCROLLED_WINDOW(table.scrolled), FALSE);
    gtk_scrolled_window_set_kinetic_scrolling(GTK_SCROLLED_WINDOW(table.scrolled), TRUE);
    gtk_widget_activate_action(table.list, "list.scroll-to-item", "u", target);
}

// A table counting from the bottom with fewer rows than its view holds shows
// them at the view's bottom, row 0 lowest, as a chat shows its latest lines
// beside its input. The room above them is the list's top margin, so that
// the list stays the scrolled window's own scrolling child and scrolls as
// soon as its rows fill the view. The view's height is the list's page and
// that margin (the scrolled window's own height also counts a scroller's),
// or the model's clip view before the list has been laid out.
void alignRowsToBottom(TableRecord& table, NSTableView* tableView, NSClipView* clip)
{
    int margin = 0;
    guint count = table.rows->count;
    if (!table.flipped && count > 0 && int(count) == tableView->numberOfRows()) {
        double content = NSMaxY(tableView->rectOfRow(int(count) - 1))
            + std::max(0.0, tableView->intercellSpacingHeight());
        double page = gtk_adjustment_get_page_size(table.adjustment);
        double view = page > 0 ? page + gtk_widget_get_margin_top(table.list) : NSHeight(clip->frame());
        margin = std::max(0, int(std::lround(view - content)));
    }
    if (margin != gtk_widget_get_margin_top(table.list))
        gtk_widget_set_margin_top(table.list, margin);
}

// A container of subviews laid out by constraints (the fixed widget's own
// placing is not used: children are added and removed as any widget's).
GtkWidget* newContainer()
{
    GtkWidget* container = gtk_fixed_new();
    gtk_widget_set_layout_manager(container, VHostConstraintLayout::create({}));
    return container;
}

// A holder of one container, in whose place its parent lays it out. The
// holder measures as nothing at least and its container's present size at
// best, so that the parent's constraints and the view's own frame decide its
// size, as they decide any view's, and gives its container all of its own
// allocation. It answers without measuring its container, which is measured
// only when the holder allocates it.
GtkWidget* newHolder(GtkWidget* container)
{
    GtkWidget* holder = gtk_fixed_new();
    gtk_widget_set_layout_manager(holder,
        gtk_custom_layout_new(nullptr,
            [](GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural, int* minimumBaseline,
                int* naturalBaseline) {
                int size = 0;
                if (GtkWidget* child = gtk_widget_get_first_child(widget))
                    size = orientation == GTK_ORIENTATION_HORIZONTAL ? gtk_widget_get_width(child)
                                                                     : gtk_widget_get_height(child);
                if (minimum)
                    *minimum = 0;
                if (natural)
                    *natural = size;
                if (minimumBaseline)
                    *minimumBaseline = -1;
                if (naturalBaseline)
                    *naturalBaseline = -1;
            },
            [](GtkWidget* widget, int width, int height, int) {
                if (GtkWidget* child = gtk_widget_get_first_child(widget)) {
                    // The child is measured before it is allocated, as the
                    // toolkit asks; its answer is not binding here.
                    int ignored = 0;
                    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &ignored, nullptr, nullptr, nullptr);
                    GtkAllocation allocation = { 0, 0, width, height };
                    gtk_widget_size_allocate(child, &allocation, -1);
                }
            }));
    gtk_widget_set_parent(container, holder);
    return holder;
}

GtkConstraintAttribute gtkAttribute(NSLayoutConstraint::Attribute attribute)
{
    switch (attribute) {
    case NSLayoutConstraint::kLeft: return GTK_CONSTRAINT_ATTRIBUTE_LEFT;
    case NSLayoutConstraint::kRight: return GTK_CONSTRAINT_ATTRIBUTE_RIGHT;
    case NSLayoutConstraint::kTop: return GTK_CONSTRAINT_ATTRIBUTE_TOP;
    case NSLayoutConstraint::kBottom: return GTK_CONSTRAINT_ATTRIBUTE_BOTTOM;
    case NSLayoutConstraint::kLeading: return GTK_CONSTRAINT_ATTRIBUTE_START;
    case NSLayoutConstraint::kTrailing: return GTK_CONSTRAINT_ATTRIBUTE_END;
    case NSLayoutConstraint::kWidth: return GTK_CONSTRAINT_ATTRIBUTE_WIDTH;
    case NSLayoutConstraint::kHeight: return GTK_CONSTRAINT_ATTRIBUTE_HEIGHT;
    case NSLayoutConstraint::kCenterX: return GTK_CONSTRAINT_ATTRIBUTE_CENTER_X;
    case NSLayoutConstraint::kCenterY: return GTK_CONSTRAINT_ATTRIBUTE_CENTER_Y;
    case NSLayoutConstraint::kNotAnAttribute: break;
    }
    return GTK_CONSTRAINT_ATTRIBUTE_NONE;
}

// A priority below required gives way to the required constraints but still
// beats the frame wishes.
int gtkStrength(double priority)
{
    if (priority >= NSLayoutConstraint::kPriorityRequired)
        return GTK_CONSTRAINT_STRENGTH_REQUIRED;
    double share = std::clamp(priority, 1.0, NSLayoutConstraint::kPriorityRequired - 1)
        / NSLayoutConstraint::kPriorityRequired;
    return std::max(kFrameWishStrength + 1, int(share * double(int(GTK_CONSTRAINT_STRENGTH_STRONG))));
}

// A wish that a view's edge or size, or the container's own size, be so
// much: a size is a constant, a place counts from the container's own edge.
ConstraintTerms wishTerms(GtkConstraintTarget* target, GtkConstraintAttribute attribute, double value,
    int strength = kFrameWishStrength)
{
    ConstraintTerms terms;
    terms.target = target;
    terms.targetAttribute = attribute;
    bool size = attribute == GTK_CONSTRAINT_ATTRIBUTE_WIDTH || attribute == GTK_CONSTRAINT_ATTRIBUTE_HEIGHT;
    terms.sourceAttribute = size ? GTK_CONSTRAINT_ATTRIBUTE_NONE : attribute;
    terms.constant = value;
    terms.strength = strength;
    return terms;
}

// A holder's place and size are its container's own, as a wish.
std::vector<ConstraintTerms> fillingTerms(GtkWidget* widget)
{
    std::vector<ConstraintTerms> terms;
    for (GtkConstraintAttribute attribute : { GTK_CONSTRAINT_ATTRIBUTE_LEFT, GTK_CONSTRAINT_ATTRIBUTE_TOP,
             GTK_CONSTRAINT_ATTRIBUTE_WIDTH, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT }) {
        ConstraintTerms filling;
        filling.target = GTK_CONSTRAINT_TARGET(widget);
        filling.targetAttribute = attribute;
        filling.sourceAttribute = attribute;
        filling.strength = kFrameWishStrength;
        terms.push_back(filling);
    }
    return terms;
}

ConstraintTerms termsOf(GtkConstraint* constraint)
{
    ConstraintTerms terms;
    terms.target = gtk_constraint_get_target(constraint);
    terms.targetAttribute = gtk_constraint_get_target_attribute(constraint);
    terms.relation = gtk_constraint_get_relation(constraint);
    terms.source = gtk_constraint_get_source(constraint);
    terms.sourceAttribute = gtk_constraint_get_source_attribute(constraint);
    terms.multiplier = gtk_constraint_get_multiplier(constraint);
    terms.constant = gtk_constraint_get_constant(constraint);
    terms.strength = gtk_constraint_get_strength(constraint);
    return terms;
}

// A new layout for the container holding every constraint of its record.
void makeLayout(GtkWidget* container, const ContainerRecord& box)
{
    std::vector<ConstraintTerms> terms;
    const GtkConstraintAttribute sizes[] = { GTK_CONSTRAINT_ATTRIBUTE_WIDTH, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT };
    for (int axis = 0; axis < 2; ++axis) {
        if (box.wishedSize[axis] >= 0)
            terms.push_back(wishTerms(nullptr, sizes[axis], box.wishedSize[axis], kWindowWishStrength));
    }
    for (GtkWidget* child = gtk_widget_get_first_child(container); child; child = gtk_widget_get_next_sibling(child)) {
        auto found = box.wishes.find(child);
        if (found == box.wishes.end())
            continue;
        for (const std::optional<ConstraintTerms>& wish : found->second) {
            if (wish)
                terms.push_back(*wish);
        }
    }
    size_t wishes = terms.size();
    for (const std::vector<ConstraintTerms>* group : { &box.own, &box.constraints }) {
        for (const ConstraintTerms& made : *group) {
            if (std::find(terms.begin() + ptrdiff_t(wishes), terms.end(), made) == terms.end())
                terms.push_back(made);
        }
    }
    gtk_widget_set_layout_manager(container, VHostConstraintLayout::create(std::move(terms)));
}

// A widget knows its view weakly: a view the model dropped since the last
// refresh is gone for a click that still reaches its widget.
void attachView(GtkWidget* widget, NSView* view)
{
    g_object_set_data_full(G_OBJECT(widget), "kt-view", new std::weak_ptr<NSView>(view->weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<NSView>*>(data); });
}

std::shared_ptr<NSView> viewOf(GtkWidget* widget)
{
    auto* view = static_cast<std::weak_ptr<NSView>*>(g_object_get_data(G_OBJECT(widget), "kt-view"));
    return view ? view->lock() : nullptr;
}

// The table whose list a scroll view's widget holds: null for a widget that
// holds none, or whose table is gone.
std::shared_ptr<NSView> drawnTableOf(GtkWidget* widget)
{
    TableRecord* table = tableRecordOf(widget);
    return table ? viewOf(table->list) : nullptr;
}

// The model's constraints that a container lays out: those installed on its
// view or on one of its subviews whose views are all the container's view
// or its subviews. The constraints of a subview that name only the subview
// itself go to its superview's layout, which sets its size. A constraint
// that names a hidden view is left out: the hidden view keeps its frame and
// the shown ones close up as their own constraints say.
std::vector<NSLayoutConstraint*> chosenConstraints(NSView* parent, bool root)
{
    std::set<NSView*> children;
    for (const std::shared_ptr<NSView>& child : parent->subviews()) {
        if (!child->isHidden())
            children.insert(child.get());
    }
    auto member = [&](NSView* view) { return view == parent || children.count(view) != 0; };
    std::vector<NSLayoutConstraint*> chosen;
    std::set<NSLayoutConstraint*> taken;
    auto consider = [&](NSView* holder) {
        for (const std::shared_ptr<NSLayoutConstraint>& constraint : holder->constraints()) {
            NSLayoutConstraint* entry = constraint.get();
            if (taken.count(entry))
                continue;
            bool fits;
            if (!entry->visualFormat().empty()) {
                fits = !entry->formatViews().empty();
                for (NSView* view : entry->formatViews())
                    fits = fits && children.count(view) != 0;
            } else {
                fits = entry->firstItem() && member(entry->firstItem())
                    && (!entry->secondItem() || member(entry->secondItem()));
                bool ownOnly = entry->firstItem() == parent && (!entry->secondItem() || entry->secondItem() == parent);
                if (ownOnly && !root)
                    fits = false;
            }
            if (fits) {
                taken.insert(entry);
                chosen.push_back(entry);
            }
        }
    };
    consider(parent);
    for (const std::shared_ptr<NSView>& child : parent->subviews()) {
        if (!child->isHidden())
            consider(child.get());
    }
    return chosen;
}

// What a container's constraints were made from: each constraint and its
// terms, so that a change to any of them is seen.
std::string shapeOf(const std::vector<NSLayoutConstraint*>& chosen)
{
    std::string shape;
    for (NSLayoutConstraint* entry : chosen) {
        char line[160];
        snprintf(line, sizeof line, "%p %d %g %g %g;", static_cast<void*>(entry), int(entry->relation()),
            entry->multiplier(), entry->constant(), entry->priority());
        shape += line;
    }
    return shape;
}

bool isEdge(GtkConstraintAttribute attribute)
{
    switch (attribute) {
    case GTK_CONSTRAINT_ATTRIBUTE_LEFT:
    case GTK_CONSTRAINT_ATTRIBUTE_RIGHT:
    case GTK_CONSTRAINT_ATTRIBUTE_TOP:
    case GTK_CONSTRAINT_ATTRIBUTE_BOTTOM:
    case GTK_CONSTRAINT_ATTRIBUTE_START:
    case GTK_CONSTRAINT_ATTRIBUTE_END:
        return true;
    default:
        return false;
    }
}

// NOTE: the toolkit's reader of the visual format writes a spacing with a
// relation ("[a]-(>=10)-[b]") as the earlier edge related to the later one
// less the spacing, keeping the relation as written: "a.end >= b.start -
// 10", which bounds the gap from above instead of below, so that the views
// beside an open gap stretch to close it. Such a constraint between two
// subviews is kept with the relation turned (the owner is the container,
// which the reader may also name as none). Equal spacings and sizes are
// read as they are meant.
// A spacing with a relation to the superview's edge ("H:|-(>=0)-[a]-(>=0)-|",
// "V:[a]-(>=0)-|") is turned as well: read as written it makes the view at
// least as wide or high as its superview, so that a view centred off the
// middle reaches out of it on one side, and a window shrinks to what the
// spacings allow.
ConstraintTerms spacingMadeRight(ConstraintTerms made, GtkConstraintTarget* owner)
{
    auto sibling = [&](GtkConstraintTarget* target) { return target && target != owner; };
    bool betweenSiblings = sibling(made.target) && sibling(made.source);
    bool toEdge = sibling(made.target) != sibling(made.source);
    if (made.relation == GTK_CONSTRAINT_RELATION_EQ || !isEdge(made.targetAttribute) || !isEdge(made.sourceAttribute)
        || !(betweenSiblings || toEdge))
        return made;
    made.relation = made.relation == GTK_CONSTRAINT_RELATION_GE ? GTK_CONSTRAINT_RELATION_LE : GTK_CONSTRAINT_RELATION_GE;
    return made;
}

int axisOf(NSLayoutConstraint::Attribute attribute)
{
    switch (attribute) {
    case NSLayoutConstraint::kLeft:
    case NSLayoutConstraint::kRight:
    case NSLayoutConstraint::kLeading:
    case NSLayoutConstraint::kTrailing:
    case NSLayoutConstraint::kWidth:
    case NSLayoutConstraint::kCenterX:
        return kHorizontal;
    case NSLayoutConstraint::kTop:
    case NSLayoutConstraint::kBottom:
    case NSLayoutConstraint::kHeight:
    case NSLayoutConstraint::kCenterY:
        return kVertical;
    case NSLayoutConstraint::kNotAnAttribute:
        break;
    }
    return 0;
}

// The axes along which the constraints name each view.
std::map<NSView*, int> constrainedAxes(const std::vector<NSLayoutConstraint*>& constraints)
{
    std::map<NSView*, int> axes;
    for (NSLayoutConstraint* entry : constraints) {
        if (!entry->visualFormat().empty()) {
            int axis = entry->visualFormat().rfind("V:", 0) == 0 ? kVertical : kHorizontal;
            for (NSView* view : entry->formatViews())
                axes[view] |= axis;
            continue;
        }
        if (entry->firstItem())
            axes[entry->firstItem()] |= axisOf(entry->firstAttribute());
        if (entry->secondItem())
            axes[entry->secondItem()] |= axisOf(entry->secondAttribute());
    }
    return axes;
}

// The views that the constraints make nothing wide or high (a line that is
// not shown keeps its place in the stack at no height). The toolkit would
// still draw such a widget at its own least size, over its neighbours, and
// the least size it requires contradicts the model's required one, after
// which the window's other views are laid out as if at random. Such a view
// is not shown at all; its place is still solved.
std::map<NSView*, int> collapsedViews(const std::vector<NSLayoutConstraint*>& constraints)
{
    std::map<NSView*, int> collapsed;
    for (NSLayoutConstraint* entry : constraints) {
        bool size = entry->firstAttribute() == NSLayoutConstraint::kWidth
            || entry->firstAttribute() == NSLayoutConstraint::kHeight;
        if (entry->visualFormat().empty() && entry->firstItem() && size && !entry->secondItem()
            && entry->relation() == NSLayoutConstraint::kEqual && entry->constant() < 0.5
            && entry->priority() >= NSLayoutConstraint::kPriorityRequired)
            collapsed[entry->firstItem()] |= axisOf(entry->firstAttribute());
    }
    return collapsed;
}

class VHostWindowBridgeGtk : public VHostWindowBridge {
public:
    static std::unique_ptr<VHostWindowBridge> make()
    {
        if (!VHostMainThread::isMainThread() || !gtk_init_check())
            return nullptr;
        return std::unique_ptr<VHostWindowBridge>(new VHostWindowBridgeGtk);
    }

    ~VHostWindowBridgeGtk() override
    {
        VHostMainThread::setEventLoopWakeUpHandler(nullptr);
        g_source_destroy(m_executorSource);
        g_source_unref(m_executorSource);
        g_source_remove(m_check);
        if (m_passSource)
            g_source_remove(m_passSource);
        m_statusItem.reset();
        if (m_bus && m_actionSignal)
            g_dbus_connection_signal_unsubscribe(m_bus, m_actionSignal);
        if (m_bus)
            g_object_unref(m_bus);
        for (auto& entry : m_windows)
            destroyWindow(entry.second);
        m_windows.clear();
        m_containers.clear();
        m_staleLayouts.clear();
        std::vector<GtkWidget*> heldRows;
        for (auto& entry : m_views) {
            if (entry.second.heldRow)
                heldRows.push_back(entry.second.widget);
        }
        m_views.clear();
        for (GtkWidget* row : heldRows)
            g_object_unref(row);
        gBridge = nullptr;
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::lock_guard<std::mutex> locked(gWarningsLock);
        gKeepingWarnings = false;
    }

    void refresh() override;

    void runUntil(const std::function<bool()>& stopped) override
    {
        refresh();
        while (!stopped())
            g_main_context_iteration(nullptr, TRUE);
    }

    void wakeUp() override { g_main_context_wakeup(nullptr); }

    void setRunLoopPass(std::function<void()> pass) override
    {
        m_runLoopPass = std::move(pass);
        if (m_runLoopPass && !m_passSource)
            m_passSource = g_timeout_add(kRunLoopPassMilliseconds, runLoopPass, this);
        if (!m_runLoopPass && m_passSource) {
            g_source_remove(m_passSource);
            m_passSource = 0;
        }
    }

    int runAlert(VHostAlert& alert) override;
    void showNotification(const NSUserNotification& notification) override;
    GDBusConnection* sessionBus();
    void notificationShown(uint32_t id, std::pair<std::string, std::string> shown)
    {
        m_notifications[id] = std::move(shown);
        // The oldest numbers go first once the server has shown many.
        while (m_notifications.size() > kMaximumNotifications)
            m_notifications.erase(m_notifications.begin());
    }
    void notificationClicked(uint32_t id, const std::string& action);
    std::string runFileChooser(bool save, const std::string& title, const std::string& folder,
        const std::string& name) override;

    bool syncing() const { return m_syncing; }
    void menuItemChosen(GtkWidget* gtkWindow, size_t index);
    void toolbarItemClicked(GtkWidget* gtkWindow, long tag);
    void syncToolbar(WindowRecord& record, NSWindow* window);
    void joinRadioGroup(ViewRecord& record, NSButton* button);
    void growToHold(WindowRecord& record, NSWindow* window);
    void userActed() { refresh(); }
    void rowBound(TableRecord& table, GtkListItem* item, bool bound);
    void tableScrolled(TableRecord& table);
    void tableSelected(TableRecord& table);
    void closeRequested(GtkWidget* gtkWindow);
    void keyPressed(GtkWidget* gtkWindow, guint key);
    void windowPainted(GtkWidget* gtkWindow);
    std::vector<std::string> layoutFaults(const NSWindow& window) override;
    std::vector<std::string> toolkitWarnings() override
    {
        std::lock_guard<std::mutex> locked(gWarningsLock);
        return gToolkitWarnings;
    }

private:
    VHostWindowBridgeGtk()
    {
        gBridge = this;
        {
            std::lock_guard<std::mutex> locked(gWarningsLock);
            gToolkitWarnings.clear();
            gKeepingWarnings = true;
        }
        static bool writing = false;
        if (!writing) {
            writing = true;
            g_log_set_writer_func(keepWarnings, nullptr, nullptr);
        }
        static GSourceFuncs funcs = { prepareExecutor, checkExecutor, dispatchExecutor, nullptr, nullptr, nullptr };
        m_executorSource = g_source_new(&funcs, sizeof(GSource));
        g_source_set_name(m_executorSource, "main-thread executor");
        g_source_attach(m_executorSource, nullptr);
        VHostMainThread::setEventLoopWakeUpHandler([] { g_main_context_wakeup(nullptr); });
        // A button that shows an image only (the small square buttons of a
        // row) is as small as its frame, not as large as a text button; a
        // text field is as high as its frame (the theme's fields are taller
        // than a dialog's rows of 22 or 24 points), its text still whole.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css,
            "button.kt-image { min-width: 0; min-height: 0; padding: 0; }"
            " entry.kt-field { min-width: 0; min-height: 0; padding-top: 0; padding-bottom: 0; }"
            " button.kt-push { min-height: 0; padding-top: 0; padding-bottom: 0; }"
            " listview.kt-table > row { padding: 0; margin: 0; min-height: 0; border: none; }"
            " listview.kt-no-highlight > row:selected { background: none; }"
            " box.kt-row-texts.kt-row-selected { background: @theme_selected_bg_color;"
            " color: @theme_selected_fg_color; }",
            -1);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        // Conditions that nothing wakes (a child's end, a deadline) are
        // looked at this often.
        m_check = g_timeout_add(kCheckMilliseconds, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    }

    static gboolean prepareExecutor(GSource*, gint* timeout)
    {
        double seconds = VHostMainThread::secondsUntilNextTask();
        if (seconds == 0) {
            *timeout = 0;
            return TRUE;
        }
        *timeout = seconds < 0 ? -1 : int(std::ceil(seconds * 1000));
        return FALSE;
    }
    static gboolean checkExecutor(GSource*) { return VHostMainThread::secondsUntilNextTask() == 0; }
    static gboolean dispatchExecutor(GSource*, GSourceFunc, gpointer)
    {
        VHostMainThread::runPending();
        if (gBridge)
            gBridge->refresh();
        return G_SOURCE_CONTINUE;
    }
    static gboolean runLoopPass(gpointer data)
    {
        auto* bridge = static_cast<VHostWindowBridgeGtk*>(data);
        if (bridge->m_runLoopPass) {
            std::function<void()> pass = bridge->m_runLoopPass;
            pass();
            if (gBridge)
                gBridge->refresh();
        }
        return G_SOURCE_CONTINUE;
    }

    void syncWindow(WindowRecord& record, NSWindow* window);
    void placeWindow(WindowRecord& record, const NSWindow& window);
    void syncMenuBar(WindowRecord& record);
    void syncChildren(NSView* parent, GtkWidget* container, double parentHeight, bool flipped, bool root = false);
    GtkWidget* makeWidget(NSView* view, GtkWidget** container);
    void syncView(ViewRecord& record, NSView* view);
    GtkWidget* makeTableList(GtkWidget* scrolled, NSTableView* table);
    void syncTable(GtkWidget* scrolled, NSScrollView* scroll, NSTableView* table);
    void fillRow(TableRecord& table, GtkListItem* item);
    void forEachShownRow(TableRecord& table, const std::function<void(NSView*, GtkWidget*, GtkWidget*)>& visit);
    bool readBackRows(GtkWidget* scrolled, int depth);
    void rowFaults(GtkWidget* scrolled, const std::function<void(NSView*, GtkWidget*)>& walk);
    void syncConstraints(NSView* parent, GtkWidget* container, bool root);
    void wishFromFrames(GtkWidget* container, ContainerRecord& box);
    void setWish(GtkWidget* container, GtkWidget* child, int slot, GtkConstraintAttribute attribute, double value,
        int strength);
    void setSizeWish(GtkWidget* container, int axis, int size);
    void setOwnConstraints(GtkWidget* container, std::vector<ConstraintTerms> terms);
    void flushLayouts();
    void dropContainer(GtkWidget* container);
    void removeChild(const ViewRecord& record);
    void syncRowTexts(GtkWidget* container, NSTableView* table, int row, NSTableRowView* rowView);
    bool readBack(NSView* parent, GtkWidget* container, bool flipped, int depth);
    void destroyWindow(WindowRecord& record);
    void forget(GtkWidget* widget);
    void applyAppearance();

    GSource* m_executorSource = nullptr;
    guint m_check = 0;
    guint m_passSource = 0;
    std::function<void()> m_runLoopPass;
    bool m_syncing = false;
    bool m_refreshing = false;
    std::string m_appearance;
    std::map<NSWindow*, WindowRecord> m_windows;
    std::map<NSView*, ViewRecord> m_views;
    std::map<GtkWidget*, ContainerRecord> m_containers;
    // The containers whose constraints changed since their layout was made.
    std::set<GtkWidget*> m_staleLayouts;
    GDBusConnection* m_bus = nullptr;
    // When the session bus was last asked for and not found.
    std::optional<std::chrono::steady_clock::time_point> m_busAskedAt;
    guint m_actionSignal = 0;
    std::unique_ptr<VHostStatusNotifierItem> m_statusItem;
    // The notifications the server showed, by its number: their identifier
    // and title.
    std::map<uint32_t, std::pair<std::string, std::string>> m_notifications;
};

void setAccessibleName(GtkWidget* widget, const std::string& identifier)
{
    if (identifier.empty())
        return;
    gtk_widget_set_name(widget, identifier.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, identifier.c_str(), -1);
}

// The signals: each checks that the bridge is not copying the model into the
// widget (which fires them too) and that the view still lives.
void buttonClicked(GtkButton* button, gpointer)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(GTK_WIDGET(button));
    if (auto* view = dynamic_cast<NSButton*>(held.get()))
        view->click();
    gBridge->userActed();
}

void checkToggled(GtkCheckButton* check, gpointer)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(GTK_WIDGET(check));
    auto* view = dynamic_cast<NSButton*>(held.get());
    bool active = gtk_check_button_get_active(check);
    // A radio button that its group turned off as another came on is not
    // the one clicked: the clicked one's action sets the group's states.
    bool groupTurnedOff = view && view->buttonType() == NSButton::kRadioButton && !active;
    if (view && !groupTurnedOff && active != (view->state() == NSButton::kOnState))
        view->click();
    gBridge->userActed();
}

void entryChanged(GtkEditable* editable, gpointer)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(GTK_WIDGET(editable));
    auto* view = dynamic_cast<NSTextField*>(held.get());
    std::string text = gtk_editable_get_text(editable);
    if (view && text != view->stringValue())
        view->typeText(text);
    gBridge->userActed();
}

NSButton* buttonWithKey(NSView* root, const std::string& key)
{
    if (!root)
        return nullptr;
    if (auto* button = dynamic_cast<NSButton*>(root)) {
        if (button->keyEquivalent() == key)
            return button;
    }
    for (const std::shared_ptr<NSView>& child : root->subviews()) {
        if (NSButton* found = buttonWithKey(child.get(), key))
            return found;
    }
    return nullptr;
}

void entryActivated(GtkWidget* widget, gpointer)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(widget);
    auto* view = dynamic_cast<NSTextField*>(held.get());
    // Return: the field's delegate first, then the window's default button.
    if (view && !view->performKeyCommand("insertNewline:") && view->window()) {
        if (NSButton* button = buttonWithKey(view->window()->contentView(), "\r"))
            button->click();
    }
    gBridge->userActed();
}

// The model's key code of a key a table takes from a person: Delete
// (BackSpace here), Forward Delete and Return (the caller gives a window's
// default button its Return first); the arrows only where the list does not
// move its selection itself. 0 for any other key.
uint16_t tableKeyCode(guint key, bool withArrows)
{
    switch (key) {
    case GDK_KEY_BackSpace:
        return 51;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        return 117;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        return 36;
    case GDK_KEY_Up:
        return withArrows ? 126 : 0;
    case GDK_KEY_Down:
        return withArrows ? 125 : 0;
    default:
        return 0;
    }
}

// A key pressed or let go on a table's widget reaches the model's table as
// its own key handling takes it: a press held down is sent again as a
// repeat, as the keyboard sends it.
gboolean tableKey(GtkEventControllerKey* controller, guint key, bool pressed, bool withArrows)
{
    if (!gBridge || gBridge->syncing())
        return FALSE;
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
    std::shared_ptr<NSView> held = viewOf(widget);
    auto* table = dynamic_cast<NSTableView*>(held.get());
    // Return in a window with a default button is that button's, as in a
    // field: the list's rows would otherwise take it as their activation and
    // the window would never see it.
    NSButton* defaultButton = table && table->window() && (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter)
        ? buttonWithKey(table->window()->contentView(), "\r")
        : nullptr;
    if (defaultButton) {
        if (pressed)
            defaultButton->click();
        gBridge->userActed();
        return TRUE;
    }
    uint16_t keyCode = table && table->isEnabled() ? tableKeyCode(key, withArrows) : 0;
    if (!keyCode)
        return FALSE;
    guint down = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "kt-key-down"));
    g_object_set_data(G_OBJECT(widget), "kt-key-down", GUINT_TO_POINTER(pressed ? key : 0));
    if (pressed)
        table->keyDown(NSEvent::keyEvent(NSEvent::kKeyDown, keyCode, 0, down == key));
    else
        table->keyUp(NSEvent::keyEvent(NSEvent::kKeyUp, keyCode));
    gBridge->userActed();
    return TRUE;
}

void addTableKeys(GtkWidget* widget, bool withArrows)
{
    GtkEventController* keys = gtk_event_controller_key_new();
    // Before the list's rows, which would take Return as their activation.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed",
        withArrows ? G_CALLBACK(+[](GtkEventControllerKey* controller, guint key, guint, GdkModifierType, gpointer) {
            return tableKey(controller, key, true, true);
        })
                   : G_CALLBACK(+[](GtkEventControllerKey* controller, guint key, guint, GdkModifierType, gpointer) {
                         return tableKey(controller, key, true, false);
                     }),
        nullptr);
    g_signal_connect(keys, "key-released",
        G_CALLBACK(+[](GtkEventControllerKey* controller, guint key, guint, GdkModifierType, gpointer) {
            tableKey(controller, key, false, false);
        }),
        nullptr);
    gtk_widget_add_controller(widget, keys);
}

// A table outside a scroll view is drawn as its rows in a plain container:
// a click there takes the keyboard and is the model's click in the table
// (which selects the row under it); the keys go to the model's table.
void addPlainTableInput(GtkWidget* container)
{
    gtk_widget_set_focusable(container, TRUE);
    gtk_widget_set_focus_on_click(container, TRUE);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick* gesture, int, double x, double y, gpointer) {
        if (!gBridge || gBridge->syncing())
            return;
        GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
        std::shared_ptr<NSView> held = viewOf(widget);
        auto* table = dynamic_cast<NSTableView*>(held.get());
        if (!table || !table->isEnabled())
            return;
        gtk_widget_grab_focus(widget);
        // A flipped table counts from its top, as the widget does.
        table->mouseDown(NSPoint { x, table->isFlipped() ? y : gtk_widget_get_height(widget) - y });
        gBridge->userActed();
    }), nullptr);
    gtk_widget_add_controller(container, GTK_EVENT_CONTROLLER(click));
    addTableKeys(container, true);
}

// A row of a table whose data source gives texts rather than cells: a label
// per column, the columns sharing the row's width, over the row's container
// (which lays out the row's subviews, of which such a row has none). Each
// label is known to assistive software by its column and row
// ("address-0"), and the row's selection is drawn behind them. A row that
// has cells of its own draws those instead.
void VHostWindowBridgeGtk::syncRowTexts(GtkWidget* container, NSTableView* table, int row, NSTableRowView* rowView)
{
    auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(container), "kt-row-texts"));
    bool texts = table->dataSource() && !table->tableColumns().empty() && rowView->subviews().empty();
    if (!texts) {
        if (box)
            gtk_widget_set_visible(gtk_widget_get_parent(box), FALSE);
        return;
    }
    if (!box) {
        // In a holder, so that the texts' height binds neither the row nor
        // its table: the row is as high as the table says.
        box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
        gtk_widget_add_css_class(box, "kt-row-texts");
        GtkWidget* holder = newHolder(box);
        gtk_widget_set_parent(holder, container);
        setOwnConstraints(container, fillingTerms(holder));
        g_object_set_data(G_OBJECT(container), "kt-row-texts", box);
    }
    gtk_widget_set_visible(gtk_widget_get_parent(box), TRUE);
    const std::vector<std::string>& columns = table->tableColumns();
    size_t count = std::min(columns.size(), kMaximumTableColumns);
    GtkWidget* label = gtk_widget_get_first_child(box);
    for (size_t column = 0; column < count; ++column) {
        if (!label) {
            label = gtk_label_new(nullptr);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
            gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
            gtk_widget_set_margin_start(label, 3);
            gtk_widget_set_margin_end(label, 3);
            gtk_box_append(GTK_BOX(box), label);
        }
        std::string text = table->textAt(columns[column], row);
        if (text != gtk_label_get_text(GTK_LABEL(label)))
            gtk_label_set_text(GTK_LABEL(label), text.c_str());
        std::string name = columns[column] + "-" + std::to_string(row);
        if (name != gtk_widget_get_name(label))
            setAccessibleName(label, name);
        label = gtk_widget_get_next_sibling(label);
    }
    while (label) {
        GtkWidget* next = gtk_widget_get_next_sibling(label);
        gtk_box_remove(GTK_BOX(box), label);
        label = next;
    }
    if (rowView->isSelected() && table->selectionHighlightStyle() != NSTableView::kHighlightStyleNone)
        gtk_widget_add_css_class(box, "kt-row-selected");
    else
        gtk_widget_remove_css_class(box, "kt-row-selected");
}

void dropDownSelected(GObject* object, GParamSpec*, gpointer)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(GTK_WIDGET(object));
    auto* view = dynamic_cast<NSPopUpButton*>(held.get());
    guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(object));
    if (view && selected != GTK_INVALID_LIST_POSITION && int(selected) != view->indexOfSelectedItem())
        view->pickItem(int(selected));
    gBridge->userActed();
}

void segmentClicked(GtkButton* button, gpointer data)
{
    if (!gBridge || gBridge->syncing())
        return;
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(button));
    std::shared_ptr<NSView> held = viewOf(box);
    if (auto* view = dynamic_cast<NSSegmentedControl*>(held.get()))
        view->clickSegment(GPOINTER_TO_INT(data));
    gBridge->userActed();
}

void textBufferChanged(GtkTextBuffer* buffer, gpointer widget)
{
    if (!gBridge || gBridge->syncing())
        return;
    std::shared_ptr<NSView> held = viewOf(GTK_WIDGET(widget));
    auto* view = dynamic_cast<NSTextView*>(held.get());
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* raw = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string text = raw ? raw : "";
    g_free(raw);
    // What a user types at the end goes in as typing; any other edit
    // replaces the text.
    if (view && text != view->string()) {
        const std::string& before = view->string();
        if (text.size() > before.size() && text.compare(0, before.size(), before) == 0)
            view->insertText(text.substr(before.size()));
        else
            view->setString(text);
    }
    gBridge->userActed();
}

gboolean windowCloseRequest(GtkWindow* window, gpointer)
{
    if (gBridge)
        gBridge->closeRequested(GTK_WIDGET(window));
    // The model decides; the widget goes when the model's window does.
    return TRUE;
}

gboolean windowKeyPressed(GtkEventControllerKey* controller, guint key, guint, GdkModifierType, gpointer)
{
    if (gBridge && key == GDK_KEY_Escape) {
        gBridge->keyPressed(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)), key);
        return TRUE;
    }
    return FALSE;
}

void VHostWindowBridgeGtk::closeRequested(GtkWidget* gtkWindow)
{
    for (auto& entry : m_windows) {
        if (entry.second.gtkWindow != gtkWindow)
            continue;
        if (std::shared_ptr<NSWindow> window = entry.second.window.lock())
            (void)window->performClose();
        break;
    }
    refresh();
}

void VHostWindowBridgeGtk::keyPressed(GtkWidget* gtkWindow, guint)
{
    for (auto& entry : m_windows) {
        if (entry.second.gtkWindow != gtkWindow)
            continue;
        if (std::shared_ptr<NSWindow> window = entry.second.window.lock()) {
            // Escape: the cancel button, else the focused field's delegate.
            if (NSButton* cancel = buttonWithKey(window->contentView(), "\x1b"))
                cancel->click();
            else if (auto* field = dynamic_cast<NSTextField*>(window->firstResponder()))
                (void)field->performKeyCommand("cancelOperation:");
        }
        break;
    }
    refresh();
}

GtkWidget* VHostWindowBridgeGtk::makeWidget(NSView* view, GtkWidget** container)
{
    GtkWidget* widget = nullptr;
    *container = nullptr;
    if (auto* field = dynamic_cast<NSTextField*>(view)) {
        if (dynamic_cast<NSSecureTextField*>(view)) {
            widget = gtk_password_entry_new();
            gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(widget), FALSE);
        } else if (dynamic_cast<NSSearchField*>(view)) {
            widget = gtk_search_entry_new();
        } else if (field->isEditable()) {
            widget = gtk_entry_new();
        } else {
            widget = gtk_label_new("");
            gtk_label_set_xalign(GTK_LABEL(widget), 0);
            gtk_label_set_selectable(GTK_LABEL(widget), field->isSelectable());
        }
        if (!GTK_IS_LABEL(widget)) {
            // A field is as wide as its frame or its constraints make it,
            // not as wide as GTK's default count of characters.
            gtk_editable_set_width_chars(GTK_EDITABLE(widget), 1);
            gtk_widget_add_css_class(widget, "kt-field");
            g_signal_connect(widget, "changed", G_CALLBACK(entryChanged), nullptr);
            g_signal_connect(widget, "activate", G_CALLBACK(entryActivated), nullptr);
        }
    } else if (auto* button = dynamic_cast<NSButton*>(view)) {
        if (button->buttonType() == NSButton::kRadioButton) {
            // GTK's check button tells assistive software it is a check box
            // even in a group: a radio button says so from the start, since
            // its role cannot change once the widget is made.
            widget = GTK_WIDGET(g_object_new(GTK_TYPE_CHECK_BUTTON, "label", "", "accessible-role",
                GTK_ACCESSIBLE_ROLE_RADIO, nullptr));
            g_signal_connect(widget, "toggled", G_CALLBACK(checkToggled), nullptr);
        } else if (button->buttonType() == NSButton::kSwitchButton) {
            widget = gtk_check_button_new_with_label("");
            g_signal_connect(widget, "toggled", G_CALLBACK(checkToggled), nullptr);
        } else {
            widget = gtk_button_new_with_label("");
            // A push button is as high as its frame, as the platform's
            // regular buttons are, not as high as GTK's roomier ones.
            gtk_widget_add_css_class(widget, "kt-push");
            g_signal_connect(widget, "clicked", G_CALLBACK(buttonClicked), nullptr);
        }
    } else if (dynamic_cast<NSProgressIndicator*>(view)) {
        widget = gtk_progress_bar_new();
    } else if (dynamic_cast<NSPopUpButton*>(view)) {
        widget = gtk_drop_down_new_from_strings(nullptr);
        g_signal_connect(widget, "notify::selected", G_CALLBACK(dropDownSelected), nullptr);
    } else if (dynamic_cast<NSSegmentedControl*>(view)) {
        widget = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_add_css_class(widget, "linked");
    } else if (dynamic_cast<NSTextView*>(view)) {
        widget = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget), GTK_WRAP_WORD_CHAR);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "changed", G_CALLBACK(textBufferChanged),
            widget);
    } else if (auto* scroll = dynamic_cast<NSScrollView*>(view)) {
        widget = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget),
            scroll->hasHorizontalScroller() ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
            scroll->hasVerticalScroller() ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
        if (NSTableView* table = listedTable(scroll)) {
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(widget), makeTableList(widget, table));
        } else {
            GtkWidget* inner = newContainer();
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(widget), newHolder(inner));
            *container = inner;
        }
    } else if (dynamic_cast<NSImageView*>(view)) {
        widget = gtk_image_new();
        *container = nullptr;
    } else {
        // A plain view, a box, a table and its rows: a place for subviews.
        *container = newContainer();
        widget = newHolder(*container);
        attachView(*container, view);
        if (dynamic_cast<NSTableView*>(view))
            addPlainTableInput(*container);
    }
    if (GTK_IS_IMAGE(widget)) {
        // An image view may hold subviews too (badges); they go beside it in
        // a fixed of its own.
        // An image the program draws itself shows in a picture beside the
        // icon, in the same place: whichever the view's image is, the other
        // is hidden.
        // The container is held, as every laid-out container is.
        GtkWidget* holder = newContainer();
        gtk_widget_set_parent(widget, holder);
        GtkWidget* picture = gtk_picture_new();
        gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
        gtk_widget_set_visible(picture, FALSE);
        gtk_widget_set_parent(picture, holder);
        std::vector<ConstraintTerms> filling = fillingTerms(widget);
        for (const ConstraintTerms& terms : fillingTerms(picture))
            filling.push_back(terms);
        setOwnConstraints(holder, std::move(filling));
        attachView(widget, view);
        attachView(picture, view);
        attachView(holder, view);
        *container = holder;
        widget = newHolder(holder);
    }
    attachView(widget, view);
    setAccessibleName(widget, view->identifier());
    return widget;
}

// The desktop theme's icon that draws a template image of the bundle or of
// the system (the bundle's images are known by name and size only); none for
// an image without one.
const char* iconNamed(const std::string& image)
{
    static const std::map<std::string, const char*> icons = {
        { "CopyTemplate", "edit-copy-symbolic" },
        { "EditTemplate", "document-edit-symbolic" },
        { "HelpTemplate", "help-browser-symbolic" },
        { "NSActionTemplate", "emblem-system-symbolic" },
        { "CIDisconnectTemplate", "process-stop-symbolic" },
        { "CISoundTemplate", "audio-volume-high-symbolic" },
        { "CIPrintersTemplate", "printer-symbolic" },
        { "CIControlTemplate", "input-mouse-symbolic" },
        { "CIObserveTemplate", "view-reveal-symbolic" },
        { "CIChatTemplate", "mail-unread-symbolic" },
        { "CIUser", "avatar-default-symbolic" },
        { "CIUserDark", "avatar-default-symbolic" },
    };
    auto found = icons.find(image);
    return found == icons.end() ? nullptr : found->second;
}

// A label's font size (the model's points are pixels at 72 dpi, as the text
// measurer lays text out) and an explicit text colour; a system colour
// (which has a name) follows the theme, so light and dark both read.
void applyFontAndColour(ViewRecord& record, GtkLabel* label, const NSFont& font, const NSColor& colour)
{
    std::string look = std::to_string(font.pointSize);
    if (colour.name().empty()) {
        look += " " + std::to_string(colour.redComponent()) + " " + std::to_string(colour.greenComponent()) + " "
            + std::to_string(colour.blueComponent()) + " " + std::to_string(colour.alphaComponent());
    }
    if (look == record.look)
        return;
    record.look = look;
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_size_new_absolute(int(font.pointSize * PANGO_SCALE)));
    if (colour.name().empty()) {
        auto channel = [](double value) { return guint16(std::clamp(value, 0.0, 1.0) * 65535); };
        pango_attr_list_insert(attributes, pango_attr_foreground_new(channel(colour.redComponent()),
            channel(colour.greenComponent()), channel(colour.blueComponent())));
        pango_attr_list_insert(attributes, pango_attr_foreground_alpha_new(channel(colour.alphaComponent())));
    }
    gtk_label_set_attributes(label, attributes);
    pango_attr_list_unref(attributes);
}

// Radio buttons act as one group when they share their superview and their
// action, as the platform groups them: the first of them leads the group,
// and GTK draws the group's members as radio buttons.
void VHostWindowBridgeGtk::joinRadioGroup(ViewRecord& record, NSButton* button)
{
    GtkWidget* leader = nullptr;
    if (NSView* parent = button->superview()) {
        for (const std::shared_ptr<NSView>& sibling : parent->subviews()) {
            auto* radio = dynamic_cast<NSButton*>(sibling.get());
            if (!radio || radio->buttonType() != NSButton::kRadioButton || radio->actionName() != button->actionName())
                continue;
            auto found = m_views.find(radio);
            if (found != m_views.end() && GTK_IS_CHECK_BUTTON(found->second.widget))
                leader = found->second.widget;
            break;
        }
    }
    if (leader == record.widget)
        leader = nullptr;
    if (leader == record.radioLeader && record.radioGrouped)
        return;
    record.radioLeader = leader;
    record.radioGrouped = true;
    // The leader stays where it is: the others join it, which draws it as
    // a radio button too.
    if (leader)
        gtk_check_button_set_group(GTK_CHECK_BUTTON(record.widget), GTK_CHECK_BUTTON(leader));
}

void VHostWindowBridgeGtk::syncView(ViewRecord& record, NSView* view)
{
    GtkWidget* widget = record.widget;
    std::string tooltip = view->toolTip();
    // A view a table reuses for another row may be named after its row.
    if (view->identifier() != record.identifier) {
        record.identifier = view->identifier();
        setAccessibleName(widget, record.identifier);
    }
    if (tooltip != record.tooltip) {
        record.tooltip = tooltip;
        gtk_widget_set_tooltip_text(widget, tooltip.empty() ? nullptr : tooltip.c_str());
        // The tooltip takes the accessible description; the identifier is
        // what assistive software finds the control by.
        setAccessibleName(widget, view->identifier());
    }
    int enabled = 1;
    if (auto* field = dynamic_cast<NSTextField*>(view)) {
        enabled = field->isEnabled();
        const std::string& text = field->stringValue();
        if (GTK_IS_LABEL(widget)) {
            if (text != record.text)
                gtk_label_set_text(GTK_LABEL(widget), text.c_str());
            // A label whose frame holds two lines or more when it is first
            // drawn wraps at its width; a one-line label keeps its text whole
            // on one line. (Decided once: a frame read back must not turn a
            // label into a wrapping one, whose height would follow.)
            double lineHeight = std::max(1.0, field->font().pointSize * 1.3);
            bool wraps = record.wrapWidth == -2 ? view->frame().size.height >= 2 * lineHeight : record.wrapWidth >= 0;
            int wrapWidth = wraps ? int(std::lround(view->frame().size.width)) : -1;
            if (wrapWidth != record.wrapWidth) {
                record.wrapWidth = wrapWidth;
                gtk_label_set_wrap(GTK_LABEL(widget), wrapWidth >= 0);
                gtk_widget_set_size_request(widget, wrapWidth, -1);
            }
            applyFontAndColour(record, GTK_LABEL(widget), field->font(), field->textColor());
        } else {
            if (text != gtk_editable_get_text(GTK_EDITABLE(widget)))
                gtk_editable_set_text(GTK_EDITABLE(widget), text.c_str());
            if (GTK_IS_ENTRY(widget) && field->placeholderString() != record.title) {
                record.title = field->placeholderString();
                gtk_entry_set_placeholder_text(GTK_ENTRY(widget), record.title.c_str());
            }
            gtk_editable_set_editable(GTK_EDITABLE(widget), field->isEditable());
        }
        record.text = text;
    } else if (auto* button = dynamic_cast<NSButton*>(view)) {
        enabled = button->isEnabled();
        if (button->title() != record.title) {
            record.title = button->title();
            if (GTK_IS_CHECK_BUTTON(widget))
                gtk_check_button_set_label(GTK_CHECK_BUTTON(widget), record.title.c_str());
            else
                gtk_button_set_label(GTK_BUTTON(widget), record.title.c_str());
            if (record.title.empty() && !button->imageName().empty())
                gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                    button->imageName().c_str(), -1);
        }
        bool imageOnly = GTK_IS_BUTTON(widget) && button->title().empty();
        if (imageOnly && button->imageName() != record.image) {
            record.image = button->imageName();
            if (const char* icon = iconNamed(record.image))
                gtk_button_set_icon_name(GTK_BUTTON(widget), icon);
        }
        if (imageOnly != bool(gtk_widget_has_css_class(widget, "kt-image"))) {
            if (imageOnly)
                gtk_widget_add_css_class(widget, "kt-image");
            else
                gtk_widget_remove_css_class(widget, "kt-image");
        }
        if (GTK_IS_CHECK_BUTTON(widget) && button->buttonType() == NSButton::kRadioButton)
            joinRadioGroup(record, button);
        // A radio button's group may have turned it off without the model:
        // what it shows is compared, not only what was last copied.
        bool on = button->state() == NSButton::kOnState;
        if (GTK_IS_CHECK_BUTTON(widget)
            && (button->state() != record.state || bool(gtk_check_button_get_active(GTK_CHECK_BUTTON(widget))) != on)) {
            record.state = button->state();
            gtk_check_button_set_active(GTK_CHECK_BUTTON(widget), on);
        }
        if (GTK_IS_BUTTON(widget) && button->keyEquivalent() == "\r" && record.state != 2) {
            record.state = 2;
            gtk_widget_add_css_class(widget, "suggested-action");
            if (GtkRoot* root = gtk_widget_get_root(widget))
                gtk_window_set_default_widget(GTK_WINDOW(root), widget);
        }
    } else if (auto* progress = dynamic_cast<NSProgressIndicator*>(view)) {
        double span = progress->maxValue() - progress->minValue();
        double fraction = span > 0 ? (progress->doubleValue() - progress->minValue()) / span : 0;
        if (progress->isIndeterminate())
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(widget));
        else if (fraction != record.fraction)
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget), std::clamp(fraction, 0.0, 1.0));
        record.fraction = fraction;
    } else if (auto* popUp = dynamic_cast<NSPopUpButton*>(view)) {
        enabled = popUp->isEnabled();
        if (popUp->itemTitles() != record.items) {
            record.items = popUp->itemTitles();
            std::vector<const char*> strings;
            for (const std::string& title : record.items)
                strings.push_back(title.c_str());
            strings.push_back(nullptr);
            GtkStringList* list = gtk_string_list_new(strings.data());
            gtk_drop_down_set_model(GTK_DROP_DOWN(widget), G_LIST_MODEL(list));
            g_object_unref(list);
            record.selected = -2;
        }
        if (popUp->indexOfSelectedItem() != record.selected) {
            record.selected = popUp->indexOfSelectedItem();
            gtk_drop_down_set_selected(GTK_DROP_DOWN(widget),
                record.selected < 0 ? GTK_INVALID_LIST_POSITION : guint(record.selected));
        }
    } else if (auto* segmented = dynamic_cast<NSSegmentedControl*>(view)) {
        enabled = segmented->isEnabled();
        std::vector<int> segments;
        for (int index = 0; index < segmented->segmentCount(); ++index)
            segments.push_back(segmented->isEnabledForSegment(index));
        if (segments != record.segmentsEnabled) {
            record.segmentsEnabled = segments;
            while (GtkWidget* child = gtk_widget_get_first_child(widget))
                gtk_box_remove(GTK_BOX(widget), child);
            for (int index = 0; index < int(segments.size()); ++index) {
                std::string image = segmented->imageForSegment(index);
                GtkWidget* segment = gtk_button_new_with_label(image.empty() ? std::to_string(index).c_str() : image.c_str());
                gtk_widget_set_sensitive(segment, segments[size_t(index)]);
                g_signal_connect(segment, "clicked", G_CALLBACK(segmentClicked), GINT_TO_POINTER(index));
                gtk_box_append(GTK_BOX(widget), segment);
            }
        }
    } else if (auto* imageView = dynamic_cast<NSImageView*>(view)) {
        GtkWidget* image = record.container ? gtk_widget_get_first_child(record.container) : nullptr;
        if (image && GTK_IS_IMAGE(image) && imageView->imageName() != record.image) {
            record.image = imageView->imageName();
            GtkWidget* picture = gtk_widget_get_next_sibling(image);
            std::shared_ptr<const NSImage::Bitmap> bitmap = NSImage::bitmapNamed(record.image);
            if (picture && GTK_IS_PICTURE(picture) && bitmap) {
                GBytes* bytes = g_bytes_new(bitmap->rgba.data(), bitmap->rgba.size());
                GdkTexture* texture = gdk_memory_texture_new(bitmap->width, bitmap->height, GDK_MEMORY_R8G8B8A8,
                    bytes, size_t(bitmap->width) * 4);
                g_bytes_unref(bytes);
                gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(texture));
                g_object_unref(texture);
                gtk_image_clear(GTK_IMAGE(image));
            } else {
                if (picture && GTK_IS_PICTURE(picture))
                    gtk_picture_set_paintable(GTK_PICTURE(picture), nullptr);
                gtk_image_set_from_icon_name(GTK_IMAGE(image), iconNamed(record.image));
            }
            gtk_widget_set_visible(image, !bitmap);
            if (picture && GTK_IS_PICTURE(picture))
                gtk_widget_set_visible(picture, bitmap != nullptr);
        }
        // A theme icon fills the view's frame, which its constraints may set
        // only once the window has been laid out.
        if (image && GTK_IS_IMAGE(image) && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
            int side = std::max(1, int(std::lround(std::min(view->frame().size.width, view->frame().size.height))));
            if (gtk_image_get_pixel_size(GTK_IMAGE(image)) != side)
                gtk_image_set_pixel_size(GTK_IMAGE(image), side);
        }
    } else if (auto* textView = dynamic_cast<NSTextView*>(view)) {
        if (textView->string() != record.text) {
            record.text = textView->string();
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
            gtk_text_buffer_set_text(buffer, record.text.c_str(), int(record.text.size()));
        }
        gtk_text_view_set_editable(GTK_TEXT_VIEW(widget), textView->isEditable());
    }
    if (enabled != record.enabled) {
        record.enabled = enabled;
        gtk_widget_set_sensitive(widget, enabled);
    }
}

void VHostWindowBridgeGtk::forget(GtkWidget* widget)
{
    // The rows' widgets the bridge holds are let go once no record names
    // them or what lies inside them.
    std::vector<GtkWidget*> held;
    for (auto it = m_views.begin(); it != m_views.end();) {
        GtkWidget* ancestor = it->second.widget;
        if (ancestor == widget || gtk_widget_is_ancestor(ancestor, widget)) {
            if (it->second.container)
                dropContainer(it->second.container);
            if (it->second.heldRow)
                held.push_back(ancestor);
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }
    for (GtkWidget* row : held)
        g_object_unref(row);
}

// A container whose constraint set changes wishes its views' frames afresh,
// as the model has them now (the frames the layout gave, or new ones): the
// places they had under the old set would hold them there, stretched, and
// the layout's least size, which the window takes, would climb from pass to
// pass as each stretched frame is read back and wished for again.
void VHostWindowBridgeGtk::wishFromFrames(GtkWidget* container, ContainerRecord& box)
{
    box.constraints.clear();
    box.shape.clear();
    box.wishes.clear();
    m_staleLayouts.insert(container);
    for (auto& entry : m_views) {
        ViewRecord& record = entry.second;
        if (record.parent == container)
            record.x = record.y = record.width = record.height = -1;
    }
}

void VHostWindowBridgeGtk::setWish(GtkWidget* container, GtkWidget* child, int slot,
    GtkConstraintAttribute attribute, double value, int strength)
{
    ContainerRecord& box = m_containers[container];
    std::optional<ConstraintTerms>& wish = box.wishes[child][size_t(slot)];
    ConstraintTerms terms = wishTerms(GTK_CONSTRAINT_TARGET(child), attribute, value, strength);
    if (wish == terms)
        return;
    wish = terms;
    m_staleLayouts.insert(container);
}

// The content's size is a wish too: constraints that set it win.
void VHostWindowBridgeGtk::setSizeWish(GtkWidget* container, int axis, int size)
{
    ContainerRecord& box = m_containers[container];
    if (box.wishedSize[axis] == size)
        return;
    box.wishedSize[axis] = size;
    m_staleLayouts.insert(container);
}

void VHostWindowBridgeGtk::setOwnConstraints(GtkWidget* container, std::vector<ConstraintTerms> terms)
{
    ContainerRecord& box = m_containers[container];
    box.own = std::move(terms);
    m_staleLayouts.insert(container);
}

// Each container whose constraints changed gets its new layout before the
// toolkit lays the window out again, so that no paint shows one half made.
void VHostWindowBridgeGtk::flushLayouts()
{
    std::set<GtkWidget*> stale;
    stale.swap(m_staleLayouts);
    for (GtkWidget* container : stale) {
        auto box = m_containers.find(container);
        if (box != m_containers.end())
            makeLayout(container, box->second);
    }
}

void VHostWindowBridgeGtk::dropContainer(GtkWidget* container)
{
    m_containers.erase(container);
    m_staleLayouts.erase(container);
}

// A child's constraints leave its container's layout before it leaves the
// container, so that no constraint is left naming a widget that has gone:
// the container is given an empty layout at once, and its whole new one
// when the layouts are made. The model's constraints that do not name the
// child stay; the rest are made again from the model.
void VHostWindowBridgeGtk::removeChild(const ViewRecord& record)
{
    GtkWidget* widget = record.widget;
    GtkWidget* parent = record.parent;
    auto box = parent ? m_containers.find(parent) : m_containers.end();
    if (box != m_containers.end()) {
        box->second.wishes.erase(widget);
        auto* target = GTK_CONSTRAINT_TARGET(widget);
        std::erase_if(box->second.constraints,
            [&](const ConstraintTerms& terms) { return terms.target == target || terms.source == target; });
        box->second.shape.clear();
    }
    if (!parent || gtk_widget_get_parent(widget) != parent) {
        forget(widget);
        return;
    }
    if (box != m_containers.end()) {
        m_staleLayouts.insert(parent);
        gtk_widget_set_layout_manager(parent, VHostConstraintLayout::create({}));
    }
    g_object_ref(widget);
    forget(widget);
    gtk_widget_unparent(widget);
    g_object_unref(widget);
}

void VHostWindowBridgeGtk::syncChildren(NSView* parent, GtkWidget* container, double parentHeight, bool flipped,
    bool root)
{
    std::vector<NSLayoutConstraint*> chosen = chosenConstraints(parent, root);
    auto box = m_containers.find(container);
    if (box != m_containers.end() && !box->second.shape.empty() && shapeOf(chosen) != box->second.shape)
        wishFromFrames(container, box->second);
    std::map<NSView*, int> axes = constrainedAxes(chosen);
    std::map<NSView*, int> collapsed = collapsedViews(chosen);
    for (const std::shared_ptr<NSView>& child : parent->subviews()) {
        NSView* view = child.get();
        auto found = m_views.find(view);
        // A view freed and another made at its address is a new view, and so
        // is a view moved to another superview, and a scroll view given
        // another table (the list is made for its table: its keys, its
        // order of rows and its name are that table's).
        if (found != m_views.end()
            && (found->second.view.lock() != child || found->second.parent != container
                || listedTable(view) != drawnTableOf(found->second.widget).get())) {
            removeChild(found->second);
            found = m_views.find(view);
        }
        if (found == m_views.end()) {
            ViewRecord record;
            record.view = child;
            record.widget = makeWidget(view, &record.container);
            record.parent = container;
            gtk_widget_set_parent(record.widget, container);
            if (record.container)
                m_containers[record.container];
            found = m_views.emplace(view, std::move(record)).first;
        }
        ViewRecord& record = found->second;
        record.seen = true;
        // Along an axis its constraints name, a view's frame is a faint wish
        // (its size more than its place), so that the constraints place it.
        int viewAxes = axes.count(view) ? axes[view] : 0;
        if (viewAxes != record.axes) {
            record.axes = viewAxes;
            record.x = record.y = record.width = record.height = -1;
        }
        int horizontal = viewAxes & kHorizontal ? kFaintPlaceStrength : kFrameWishStrength;
        int vertical = viewAxes & kVertical ? kFaintPlaceStrength : kFrameWishStrength;
        const NSRect& frame = view->frame();
        int x = int(std::lround(frame.origin.x));
        int y = int(std::lround(flipped ? frame.origin.y : parentHeight - frame.origin.y - frame.size.height));
        int width = std::max(0, int(std::lround(frame.size.width)));
        int height = std::max(0, int(std::lround(frame.size.height)));
        GtkWidget* widget = record.widget;
        if (x != record.x) {
            record.x = x;
            setWish(container, widget, 0, GTK_CONSTRAINT_ATTRIBUTE_LEFT, x, horizontal);
        }
        if (y != record.y) {
            record.y = y;
            setWish(container, widget, 1, GTK_CONSTRAINT_ATTRIBUTE_TOP, y, vertical);
        }
        if (width != record.width) {
            record.width = width;
            setWish(container, widget, 2, GTK_CONSTRAINT_ATTRIBUTE_WIDTH, width,
                viewAxes & kHorizontal ? kFaintSizeStrength : kFrameWishStrength);
        }
        if (height != record.height) {
            record.height = height;
            setWish(container, widget, 3, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT, height,
                viewAxes & kVertical ? kFaintSizeStrength : kFrameWishStrength);
        }
        record.collapsed = collapsed.count(view) ? collapsed[view] : 0;
        int hidden = view->isHidden() || view->alphaValue() <= 0 || record.collapsed != 0;
        if (hidden != record.hidden) {
            record.hidden = hidden;
            gtk_widget_set_visible(record.widget, !hidden);
        }
        syncView(record, view);
        if (NSTableView* table = listedTable(view); table && tableRecordOf(record.widget))
            syncTable(record.widget, static_cast<NSScrollView*>(view), table);
        if (record.container) {
            NSView* inner = view;
            if (auto* scroll = dynamic_cast<NSScrollView*>(view))
                inner = scroll->documentView();
            if (inner) {
                bool innerFlipped = dynamic_cast<NSTableView*>(inner) != nullptr;
                if (inner != view && record.container != record.widget) {
                    // The document view's own frame sizes the scrolled area.
                    gtk_widget_set_size_request(gtk_widget_get_parent(record.container),
                        int(std::lround(inner->frame().size.width)),
                        int(std::lround(inner->frame().size.height)));
                }
                syncChildren(inner, record.container, inner->frame().size.height, innerFlipped);
            }
            // The rows of a table outside a scroll view are its subviews.
            auto* table = dynamic_cast<NSTableView*>(parent);
            auto* rowView = dynamic_cast<NSTableRowView*>(view);
            if (table && rowView) {
                const NSRect& frame = rowView->frame();
                int row = table->rowAtPoint(NSPoint { 0, NSMinY(frame) + NSHeight(frame) / 2 });
                if (row >= 0 && table->rowViewAtRow(row, false) == rowView)
                    syncRowTexts(record.container, table, row, rowView);
            }
        }
    }
    syncConstraints(parent, container, root);
}

// The list of a table: its items are the table's rows (counted from the top,
// so the last row first for a table counting from the bottom), its selection
// the table's one row.
GtkWidget* VHostWindowBridgeGtk::makeTableList(GtkWidget* scrolled, NSTableView* table)
{
    auto* record = new TableRecord;
    record->scrolled = scrolled;
    record->flipped = table->isFlipped();
    record->rows = static_cast<VRowList*>(g_object_new(v_row_list_get_type(), nullptr));
    record->selection = gtk_single_selection_new(G_LIST_MODEL(record->rows));
    gtk_single_selection_set_autoselect(record->selection, FALSE);
    gtk_single_selection_set_can_unselect(record->selection, TRUE);
    record->factory = gtk_signal_list_item_factory_new();
    g_signal_connect(record->factory, "setup", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer) {
        gtk_list_item_set_child(item, newRowSlot());
    }), record);
    g_signal_connect(record->factory, "bind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer data) {
        if (gBridge)
            gBridge->rowBound(*static_cast<TableRecord*>(data), item, true);
    }), record);
    g_signal_connect(record->factory, "unbind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer data) {
        if (gBridge)
            gBridge->rowBound(*static_cast<TableRecord*>(data), item, false);
    }), record);
    g_signal_connect(record->factory, "teardown",
        G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer data) {
            static_cast<TableRecord*>(data)->bound.erase(item);
        }),
        record);
    g_signal_connect(record->selection, "notify::selected", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        if (gBridge && !gBridge->syncing())
            gBridge->tableSelected(*static_cast<TableRecord*>(data));
    }), record);
    // The list holds the selection and the factory; the record keeps its own
    // references, so that it can let go of their signals whichever goes first.
    g_object_ref(record->selection);
    g_object_ref(record->factory);
    record->list = gtk_list_view_new(GTK_SELECTION_MODEL(record->selection), record->factory);
    // A row is as high as the model's row: the theme's padding of a list's
    // rows would move every row below the first off its model place.
    gtk_widget_add_css_class(record->list, "kt-table");
    addTableKeys(record->list, false);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    record->adjustment = GTK_ADJUSTMENT(g_object_ref(adjustment));
    g_signal_connect(record->adjustment, "value-changed", G_CALLBACK(+[](GtkAdjustment*, gpointer data) {
        if (gBridge && !gBridge->syncing())
            gBridge->tableScrolled(*static_cast<TableRecord*>(data));
    }), record);
    // Once the list has sized its scroll range (its rows came or went), it
    // goes to the row the model scrolled to, or else the clip view follows
    // what the list shows (rows gone from above the shown ones leave the
    // list where it was, and the clip view's point past the end).
    // NOTE: the list sizes the range while it lays itself out, when a scroll
    // to a row would be undone by the rest of that layout: both wait for
    // the loop's next turn, before the next paint.
    g_signal_connect(record->adjustment, "changed", G_CALLBACK(+[](GtkAdjustment*, gpointer data) {
        auto* table = static_cast<TableRecord*>(data);
        if (table->rangeIdle)
            return;
        table->rangeIdle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer scrolled) -> gboolean {
            TableRecord* waiting = tableRecordOf(static_cast<GtkWidget*>(scrolled));
            if (!waiting)
                return G_SOURCE_REMOVE;
            waiting->rangeIdle = 0;
            // The view's height may have changed with the range.
            std::shared_ptr<NSView> scrollView = viewOf(waiting->scrolled);
            if (NSTableView* tableView = listedTable(scrollView.get()))
                alignRowsToBottom(*waiting, tableView, static_cast<NSScrollView*>(scrollView.get())->contentView());
            if (waiting->pendingTarget != GTK_INVALID_LIST_POSITION)
                scrollToPending(*waiting);
            else if (gBridge && !gBridge->syncing())
                gBridge->tableScrolled(*waiting);
            return G_SOURCE_REMOVE;
        }, g_object_ref(table->scrolled), g_object_unref);
    }), record);
    g_object_set_data_full(G_OBJECT(scrolled), "kt-table", record,
        [](gpointer data) { delete static_cast<TableRecord*>(data); });
    attachView(record->list, table);
    setAccessibleName(record->list, table->identifier());
    return record->list;
}

// The model's rows, scroll point, selection and enabled flag copied into the
// list, then each row the list shows filled with the model's row view.
void VHostWindowBridgeGtk::syncTable(GtkWidget* scrolled, NSScrollView* scroll, NSTableView* table)
{
    TableRecord* record = tableRecordOf(scrolled);
    if (!record)
        return;
    int enabled = table->isEnabled();
    if (enabled != record->enabled) {
        record->enabled = enabled;
        gtk_widget_set_sensitive(record->list, enabled);
    }
    int highlight = table->selectionHighlightStyle();
    if (highlight != record->highlight) {
        record->highlight = highlight;
        if (highlight == NSTableView::kHighlightStyleNone)
            gtk_widget_add_css_class(record->list, "kt-no-highlight");
        else
            gtk_widget_remove_css_class(record->list, "kt-no-highlight");
    }
    guint count = guint(std::max(0, table->numberOfRows()));
    setRowCount(record->rows, count, record->flipped);
    alignRowsToBottom(*record, table, scroll->contentView());
    // The model's selected row; a row the list dropped with its items is
    // chosen again.
    int selectedRow = table->selectedRow();
    guint position = GTK_INVALID_LIST_POSITION;
    if (selectedRow >= 0 && guint(selectedRow) < count)
        position = record->flipped ? guint(selectedRow) : count - 1 - guint(selectedRow);
    if (gtk_single_selection_get_selected(record->selection) != position)
        gtk_single_selection_set_selected(record->selection, position);
    // The model scrolled its clip view itself (to show a row): the list
    // brings the row at the clip's leading edge into sight, as the list
    // itself scrolls to a row. (The list places its rows from the row it
    // keeps in sight, and would put back a scroll position set on its own.)
    NSClipView* clip = scroll->contentView();
    double pointY = clip->scrolledPoint().y;
    if (pointY != record->scrolledY && count > 0) {
        double lastY = record->scrolledY;
        record->scrolledY = pointY;
        std::pair<int, int> shown = table->rowsInRect(clip->clipBounds());
        if (shown.second > 0) {
            int top = record->flipped ? shown.first : shown.first + shown.second - 1;
            int bottom = record->flipped ? shown.first + shown.second - 1 : shown.first;
            // First shown, the list starts at its top: unless the clip's top
            // row is the list's first, the row at the clip's bottom edge
            // comes into sight, which brings the list down to what the clip
            // shows.
            bool down = lastY < 0 ? top != (record->flipped ? 0 : int(count) - 1)
                : record->flipped ? pointY > lastY : pointY < lastY;
            int row = std::clamp(down ? bottom : top, 0, int(count) - 1);
            guint target = record->flipped ? guint(row) : count - 1 - guint(row);
            record->pendingTarget = target;
        }
    }
    scrollToPending(*record);
    std::vector<GtkListItem*> bound(record->bound.begin(), record->bound.end());
    for (GtkListItem* item : bound)
        fillRow(*record, item);
}

// A bound item shows the model's row view of its row when the model shows
// that row; an item let go keeps its widget until the row view is wanted
// elsewhere or leaves the model.
void VHostWindowBridgeGtk::rowBound(TableRecord& table, GtkListItem* item, bool bound)
{
    if (!bound) {
        table.bound.erase(item);
        return;
    }
    table.bound.insert(item);
    // Bound while the list lays itself out: filled at once, so that the
    // row is drawn in the paint that shows it.
    if (m_refreshing)
        return;
    m_syncing = true;
    fillRow(table, item);
    flushLayouts();
    m_syncing = false;
}

void VHostWindowBridgeGtk::fillRow(TableRecord& table, GtkListItem* item)
{
    std::shared_ptr<NSView> scrollView = viewOf(table.scrolled);
    auto* scroll = dynamic_cast<NSScrollView*>(scrollView.get());
    NSTableView* tableView = listedTable(scroll);
    GtkWidget* slot = gtk_list_item_get_child(item);
    guint position = gtk_list_item_get_position(item);
    guint count = table.rows->count;
    if (!tableView || !slot || position == GTK_INVALID_LIST_POSITION || position >= count
        || int(count) != tableView->numberOfRows())
        return;
    int row = int(table.flipped ? position : count - 1 - position);
    // The list keeps items for rows out of sight too; they take the model's
    // heights, and the row views only of the rows the model shows (those
    // inside its clip view, which scrolls with the list).
    int height = std::max(0, int(std::lround(NSHeight(tableView->rectOfRow(row)))));
    int spacing = std::max(0, int(std::lround(tableView->intercellSpacingHeight())));
    if (height != GPOINTER_TO_INT(g_object_get_data(G_OBJECT(slot), "kt-row-height"))
        || spacing != GPOINTER_TO_INT(g_object_get_data(G_OBJECT(slot), "kt-row-spacing"))) {
        g_object_set_data(G_OBJECT(slot), "kt-row-height", GINT_TO_POINTER(height));
        g_object_set_data(G_OBJECT(slot), "kt-row-spacing", GINT_TO_POINTER(spacing));
        gtk_widget_queue_resize(slot);
    }
    NSTableRowView* rowView = tableView->rowViewAtRow(row, false);
    std::shared_ptr<NSView> held = rowView ? rowView->weak_from_this().lock() : nullptr;
    auto found = held ? m_views.find(rowView) : m_views.end();
    if (found != m_views.end() && found->second.view.lock() != held) {
        removeChild(found->second);
        found = m_views.find(rowView);
    }
    // A row whose list item went with its widget (the bridge held it) is
    // made again: out of a window, its layout has let go of its constraints.
    if (found != m_views.end() && !gtk_widget_get_parent(found->second.widget)) {
        removeChild(found->second);
        found = m_views.end();
    }
    // A slot shows one row: the widget of another row that it held goes.
    for (GtkWidget* child = gtk_widget_get_first_child(slot); child;) {
        GtkWidget* next = gtk_widget_get_next_sibling(child);
        if (found == m_views.end() || child != found->second.widget) {
            g_object_ref(child);
            forget(child);
            gtk_widget_unparent(child);
            g_object_unref(child);
        }
        child = next;
    }
    if (!held)
        return;
    if (found == m_views.end()) {
        ViewRecord record;
        record.view = held;
        record.widget = makeWidget(rowView, &record.container);
        record.heldRow = true;
        g_object_ref_sink(record.widget);
        record.parent = slot;
        gtk_widget_set_parent(record.widget, slot);
        if (record.container)
            m_containers[record.container];
        found = m_views.emplace(rowView, std::move(record)).first;
    } else if (found->second.parent != slot || gtk_widget_get_parent(found->second.widget) != slot) {
        // The model gave the view to another row: its widget moves with it.
        GtkWidget* widget = found->second.widget;
        g_object_ref(widget);
        if (gtk_widget_get_parent(widget))
            gtk_widget_unparent(widget);
        gtk_widget_set_parent(widget, slot);
        g_object_unref(widget);
        found->second.parent = slot;
    }
    ViewRecord& record = found->second;
    record.seen = true;
    int hidden = rowView->isHidden() || rowView->alphaValue() <= 0;
    if (hidden != record.hidden) {
        record.hidden = hidden;
        gtk_widget_set_visible(record.widget, !hidden);
    }
    syncView(record, rowView);
    if (record.container) {
        syncChildren(rowView, record.container, NSHeight(rowView->frame()), false);
        syncRowTexts(record.container, tableView, row, rowView);
    }
}

// A person scrolled the list: the clip view scrolls with it, which shows the
// model's rows now inside (and tells the clip view's observers).
void VHostWindowBridgeGtk::tableScrolled(TableRecord& table)
{
    std::shared_ptr<NSView> scrollView = viewOf(table.scrolled);
    auto* scroll = dynamic_cast<NSScrollView*>(scrollView.get());
    NSTableView* tableView = listedTable(scroll);
    if (!tableView)
        return;
    NSClipView* clip = scroll->contentView();
    // Until the list has come to the row the model scrolled to, the list's
    // own scroll position is not the person's.
    if (table.pendingTarget != GTK_INVALID_LIST_POSITION)
        return;
    double value = gtk_adjustment_get_value(table.adjustment);
    double pointY = table.flipped ? value : NSHeight(tableView->frame()) - NSHeight(clip->frame()) - value;
    NSPoint point = clip->scrolledPoint();
    point.y = pointY;
    clip->scrollWithinDocument(point);
    table.scrolledY = clip->scrolledPoint().y;
    refresh();
}

// A person's choice of a row (or of none) is the table's selection, which
// its delegate hears of.
void VHostWindowBridgeGtk::tableSelected(TableRecord& table)
{
    std::shared_ptr<NSView> scrollView = viewOf(table.scrolled);
    NSTableView* tableView = listedTable(scrollView.get());
    if (!tableView)
        return;
    guint position = gtk_single_selection_get_selected(table.selection);
    guint count = table.rows->count;
    int row = -1;
    if (position != GTK_INVALID_LIST_POSITION && position < count)
        row = int(table.flipped ? position : count - 1 - position);
    if (int(count) == tableView->numberOfRows())
        tableView->selectRow(row);
    refresh();
}

// Each row view the list shows, mapped, with its widget and the container
// of its cells.
void VHostWindowBridgeGtk::forEachShownRow(TableRecord& table,
    const std::function<void(NSView*, GtkWidget*, GtkWidget*)>& visit)
{
    for (GtkListItem* item : std::vector<GtkListItem*>(table.bound.begin(), table.bound.end())) {
        GtkWidget* slot = gtk_list_item_get_child(item);
        GtkWidget* child = slot ? gtk_widget_get_first_child(slot) : nullptr;
        std::shared_ptr<NSView> row = child ? viewOf(child) : nullptr;
        auto found = row ? m_views.find(row.get()) : m_views.end();
        if (found == m_views.end() || found->second.widget != child || !found->second.container
            || !gtk_widget_get_mapped(child))
            continue;
        visit(row.get(), child, found->second.container);
    }
}

// The frames GTK gave the cells of the rows the list shows come back into
// the model; a row view keeps the frame its table gave it.
bool VHostWindowBridgeGtk::readBackRows(GtkWidget* scrolled, int depth)
{
    TableRecord* table = tableRecordOf(scrolled);
    if (!table || depth > kMaximumViewDepth)
        return false;
    bool changed = false;
    forEachShownRow(*table, [&](NSView* row, GtkWidget*, GtkWidget* container) {
        changed = readBack(row, container, false, depth + 1) || changed;
    });
    return changed;
}

// The rows that lie whole inside the list's scrolled area, for the layout's
// checks: a row scrolled partly out of sight is cut by the scroll view, as a
// person expects.
void VHostWindowBridgeGtk::rowFaults(GtkWidget* scrolled, const std::function<void(NSView*, GtkWidget*)>& walk)
{
    TableRecord* table = tableRecordOf(scrolled);
    if (!table)
        return;
    double height = gtk_widget_get_height(scrolled);
    forEachShownRow(*table, [&](NSView* row, GtkWidget* child, GtkWidget* container) {
        graphene_rect_t bounds;
        if (gtk_widget_compute_bounds(child, scrolled, &bounds) && bounds.origin.y >= -0.5
            && bounds.origin.y + bounds.size.height <= height + 0.5)
            walk(row, container);
    });
}

// The chosen constraints made again in the container's layout whenever they
// or their constants change.
void VHostWindowBridgeGtk::syncConstraints(NSView* parent, GtkWidget* container, bool root)
{
    auto box = m_containers.find(container);
    if (box == m_containers.end())
        return;
    std::map<NSView*, GtkWidget*> children;
    for (const std::shared_ptr<NSView>& child : parent->subviews()) {
        auto found = m_views.find(child.get());
        if (found != m_views.end() && found->second.parent == container)
            children[child.get()] = found->second.widget;
    }
    std::vector<NSLayoutConstraint*> chosen = chosenConstraints(parent, root);
    std::string shape = shapeOf(chosen);
    if (shape == box->second.shape)
        return;
    box->second.shape = shape;
    std::vector<ConstraintTerms>& made = box->second.constraints;
    made.clear();
    m_staleLayouts.insert(container);
    auto targetOf = [&](NSView* view) -> GtkConstraintTarget* {
        return view == parent || !view ? nullptr : GTK_CONSTRAINT_TARGET(children[view]);
    };
    static const std::regex name("\\[([A-Za-z_][A-Za-z0-9_]*)");
    for (NSLayoutConstraint* entry : chosen) {
        if (entry->visualFormat().empty()) {
            ConstraintTerms terms;
            terms.target = targetOf(entry->firstItem());
            terms.targetAttribute = gtkAttribute(entry->firstAttribute());
            terms.relation = GtkConstraintRelation(entry->relation());
            terms.constant = entry->constant();
            terms.strength = gtkStrength(entry->priority());
            if (entry->secondAttribute() != NSLayoutConstraint::kNotAnAttribute) {
                terms.source = targetOf(entry->secondItem());
                terms.sourceAttribute = gtkAttribute(entry->secondAttribute());
                terms.multiplier = entry->multiplier();
            }
            made.push_back(terms);
            continue;
        }
        // The views by their names: a view whose identifier is the name, else
        // the views in the order their names first appear. GTK's parser
        // takes letters and digits only, so each name is given one of its own.
        const std::string& format = entry->visualFormat();
        GHashTable* views = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        std::map<std::string, std::string> aliases;
        for (std::sregex_iterator it(format.begin(), format.end(), name), end; it != end; ++it) {
            std::string viewName = (*it)[1];
            if (aliases.count(viewName))
                continue;
            NSView* named = nullptr;
            for (NSView* view : entry->formatViews()) {
                if (view->identifier() == viewName)
                    named = view;
            }
            size_t next = aliases.size();
            if (!named && next < entry->formatViews().size())
                named = entry->formatViews()[next];
            std::string alias = "view" + std::to_string(next);
            aliases[viewName] = alias;
            if (named)
                g_hash_table_insert(views, g_strdup(alias.c_str()), children[named]);
        }
        static const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
        std::string rewritten;
        size_t done = 0;
        for (std::sregex_iterator it(format.begin(), format.end(), word), end; it != end; ++it) {
            auto alias = aliases.find(it->str());
            if (alias == aliases.end())
                continue;
            rewritten += format.substr(done, size_t(it->position()) - done) + alias->second;
            done = size_t(it->position() + it->length());
        }
        rewritten += format.substr(done);
        // The toolkit's reader makes the constraints in a layout of no widget,
        // which only keeps them; their terms go to the container's own.
        const char* lines[] = { rewritten.c_str() };
        GError* error = nullptr;
        GtkLayoutManager* reader = gtk_constraint_layout_new();
        GList* read = gtk_constraint_layout_add_constraints_from_descriptionv(GTK_CONSTRAINT_LAYOUT(reader), lines, 1,
            8, 8, views, &error);
        g_hash_table_unref(views);
        if (error) {
            g_warning("the layout format \"%s\" cannot be read: %s", format.c_str(), error->message);
            g_error_free(error);
        }
        for (GList* item = read; item; item = item->next)
            made.push_back(spacingMadeRight(termsOf(GTK_CONSTRAINT(item->data)), GTK_CONSTRAINT_TARGET(container)));
        g_list_free(read);
        g_object_unref(reader);
    }
}

// The frames GTK gave the shown views of a container, written into the
// model (counted from the bottom left unless the container is flipped);
// answers whether a frame changed.
bool VHostWindowBridgeGtk::readBack(NSView* parent, GtkWidget* container, bool flipped, int depth)
{
    if (depth > kMaximumViewDepth)
        return false;
    bool changed = false;
    double containerHeight = gtk_widget_get_height(container);
    for (const std::shared_ptr<NSView>& child : parent->subviews()) {
        auto found = m_views.find(child.get());
        if (found == m_views.end() || found->second.parent != container)
            continue;
        ViewRecord& record = found->second;
        if (record.collapsed && !child->isHidden()) {
            // Not shown, so never allocated: its frame is what the
            // constraints make it along the axes they close.
            NSRect frame = child->frame();
            if (record.collapsed & kHorizontal)
                frame.size.width = 0;
            if (record.collapsed & kVertical) {
                // Its top stays where it was.
                if (!flipped)
                    frame.origin.y += frame.size.height;
                frame.size.height = 0;
            }
            if (frame.size.width != child->frame().size.width || frame.size.height != child->frame().size.height) {
                child->setFrame(frame);
                changed = true;
            }
            continue;
        }
        if (!gtk_widget_get_visible(record.widget) || !gtk_widget_get_mapped(record.widget))
            continue;
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(record.widget, container, &bounds))
            continue;
        int x = int(std::lround(bounds.origin.x));
        int y = int(std::lround(bounds.origin.y));
        int width = int(std::lround(bounds.size.width));
        int height = int(std::lround(bounds.size.height));
        if (x != record.x || y != record.y || width != record.width || height != record.height) {
            record.x = x;
            record.y = y;
            record.width = width;
            record.height = height;
            child->setFrame(NSMakeRect(x, flipped ? y : containerHeight - y - height, width, height));
            changed = true;
        }
        if (tableRecordOf(record.widget))
            changed = readBackRows(record.widget, depth + 1) || changed;
        if (record.container) {
            NSView* inner = child.get();
            if (auto* scroll = dynamic_cast<NSScrollView*>(inner))
                inner = scroll->documentView();
            if (inner)
                changed = readBack(inner, record.container, dynamic_cast<NSTableView*>(inner) != nullptr, depth + 1)
                    || changed;
        }
    }
    return changed;
}

static int menuBarHeight(const WindowRecord& record);

// A window whose controls the layout puts beyond its content's right or
// left edge or their superview's (a pane centred off the middle, a title
// longer than its row) grows wider by as much as they reach out, a pass at a
// time until they all lie inside; it is never cut, and never grows beyond
// the screen. A scroll view's document is its own to scroll and is not
// looked into.
// NOTE: only the width grows: a view's place from the top is counted from
// its superview's height, so that a window grown taller moves the views
// that reached out down with it, and would grow again, pass after pass.
void VHostWindowBridgeGtk::growToHold(WindowRecord& record, NSWindow* window)
{
    GtkWidget* root = record.fixed;
    double width = gtk_widget_get_width(root);
    double height = gtk_widget_get_height(root);
    if (width <= 0 || height <= 0 || !window->contentView())
        return;
    double left = 0;
    double right = width;
    std::function<void(NSView*, GtkWidget*, int)> walk = [&](NSView* parent, GtkWidget* container, int depth) {
        if (depth > kMaximumViewDepth)
            return;
        for (const std::shared_ptr<NSView>& child : parent->subviews()) {
            auto found = m_views.find(child.get());
            if (found == m_views.end() || found->second.parent != container)
                continue;
            graphene_rect_t bounds;
            if (!gtk_widget_get_mapped(found->second.widget)
                || !gtk_widget_compute_bounds(found->second.widget, root, &bounds))
                continue;
            // A control that its superview cuts off (it draws only inside
            // itself) reaches out by as much as is cut.
            graphene_rect_t inParent;
            if (container != root && gtk_widget_compute_bounds(found->second.widget, container, &inParent))
                right = std::max(right,
                    width + inParent.origin.x + inParent.size.width - double(gtk_widget_get_width(container)));
            left = std::min(left, double(bounds.origin.x));
            right = std::max(right, double(bounds.origin.x + bounds.size.width));
            if (found->second.container && !dynamic_cast<NSScrollView*>(child.get()))
                walk(child.get(), found->second.container, depth + 1);
        }
    };
    walk(window->contentView(), root, 0);
    int wider = int(std::ceil(right - width - left - 0.5));
    if (wider <= 0)
        return;
    int grownWidth = int(width) + wider;
    if (GdkDisplay* display = gtk_widget_get_display(record.gtkWindow)) {
        GListModel* monitors = gdk_display_get_monitors(display);
        if (auto* monitor = monitors ? GDK_MONITOR(g_list_model_get_item(monitors, 0)) : nullptr) {
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            grownWidth = std::min(grownWidth, std::max(int(width), area.width));
            g_object_unref(monitor);
        }
    }
    if (grownWidth == int(width))
        return;
    setSizeWish(root, 0, grownWidth);
    flushLayouts();
    gtk_window_set_default_size(GTK_WINDOW(record.gtkWindow), grownWidth, int(height) + menuBarHeight(record));
}

void VHostWindowBridgeGtk::windowPainted(GtkWidget* gtkWindow)
{
    if (m_refreshing)
        return;
    for (auto& entry : m_windows) {
        WindowRecord& record = entry.second;
        if (record.gtkWindow != gtkWindow)
            continue;
        std::shared_ptr<NSWindow> window = record.window.lock();
        if (!window || !window->contentView())
            return;
        bool changed = false;
        int width = gtk_widget_get_width(record.fixed);
        int height = gtk_widget_get_height(record.fixed);
        // A paint at the old size while the window takes a new one is not
        // read back: the views the model has just placed for the new size
        // would be written back squeezed into the old one, and keep that.
        if (record.resizePasses > 0 && (width != record.width || height != record.height)) {
            --record.resizePasses;
            gtk_widget_queue_resize(record.fixed);
            return;
        }
        record.resizePasses = 0;
        if (width > 0 && height > 0 && (width != record.width || height != record.height)) {
            // GTK's size is the content's; the model's frame has the title
            // bar over it. The window keeps its top left where it was.
            NSRect frame = window->frame();
            record.width = width;
            record.height = height;
            NSRect sized = window->frameRectForContentRect(NSMakeRect(0, 0, width, height));
            window->setFrame(
                NSMakeRect(frame.origin.x, NSMaxY(frame) - NSHeight(sized), NSWidth(sized), NSHeight(sized)));
            changed = true;
        }
        growToHold(record, window.get());
        changed = readBack(window->contentView(), record.fixed, false, 0) || changed;
        if (changed)
            refresh();
        return;
    }
}

// The label that shows a control's own text: the control itself, or the
// label inside a button or check box.
GtkWidget* textLabelOf(GtkWidget* widget, int depth)
{
    if (GTK_IS_LABEL(widget))
        return widget;
    if (depth > 3 || (depth == 0 && !GTK_IS_BUTTON(widget) && !GTK_IS_CHECK_BUTTON(widget)))
        return nullptr;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* label = textLabelOf(child, depth + 1))
            return label;
    }
    return nullptr;
}

std::vector<std::string> VHostWindowBridgeGtk::layoutFaults(const NSWindow& window)
{
    auto found = m_windows.find(const_cast<NSWindow*>(&window));
    if (found == m_windows.end() || !window.contentView())
        return { "the window is not shown" };
    GtkWidget* root = found->second.fixed;
    double rootWidth = gtk_widget_get_width(root);
    double rootHeight = gtk_widget_get_height(root);
    std::vector<std::string> faults;
    std::function<void(NSView*, GtkWidget*, int)> walk = [&](NSView* parent, GtkWidget* container, int depth) {
        if (depth > kMaximumViewDepth)
            return;
        std::vector<std::pair<std::string, graphene_rect_t>> siblings;
        for (const std::shared_ptr<NSView>& child : parent->subviews()) {
            auto record = m_views.find(child.get());
            if (record == m_views.end() || record->second.parent != container)
                continue;
            GtkWidget* widget = record->second.widget;
            graphene_rect_t inRoot;
            graphene_rect_t inParent;
            if (!gtk_widget_get_mapped(widget) || !gtk_widget_compute_bounds(widget, root, &inRoot)
                || !gtk_widget_compute_bounds(widget, container, &inParent))
                continue;
            std::string name = child->identifier().empty() ? "a view in " + parent->identifier() : child->identifier();
            if (inRoot.origin.x < -0.5 || inRoot.origin.y < -0.5
                || inRoot.origin.x + inRoot.size.width > rootWidth + 0.5
                || inRoot.origin.y + inRoot.size.height > rootHeight + 0.5)
                faults.push_back(name + " reaches outside the window");
            for (const auto& sibling : siblings) {
                graphene_rect_t both;
                if (graphene_rect_intersection(&sibling.second, &inParent, &both) && both.size.width >= 0.5
                    && both.size.height >= 0.5)
                    faults.push_back(sibling.first + " overlaps " + name);
            }
            siblings.emplace_back(name, inParent);
            // The text's own extent, as Pango laid it out, inside the label,
            // and the label inside its control. A control that its layout
            // makes 0 points wide or high still draws its text, over its
            // neighbours: that text is cut short too.
            GtkWidget* label = textLabelOf(widget, 0);
            if (label && *gtk_label_get_text(GTK_LABEL(label))) {
                PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
                int textWidth = 0;
                int textHeight = 0;
                pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
                graphene_rect_t labelBox;
                bool inside = label == widget
                    || (gtk_widget_compute_bounds(label, widget, &labelBox) && labelBox.origin.x >= -0.5
                        && labelBox.origin.y >= -0.5
                        && labelBox.origin.x + labelBox.size.width <= inParent.size.width + 0.5
                        && labelBox.origin.y + labelBox.size.height <= inParent.size.height + 0.5);
                if (pango_layout_is_ellipsized(layout) || textWidth > gtk_widget_get_width(label)
                    || textHeight > gtk_widget_get_height(label) || !inside)
                    faults.push_back(name + " cuts its text short");
            }
            // A theme icon is drawn as large as its view.
            GtkWidget* image = record->second.container && dynamic_cast<NSImageView*>(child.get())
                ? gtk_widget_get_first_child(record->second.container)
                : nullptr;
            if (image && GTK_IS_IMAGE(image) && gtk_widget_get_visible(image)
                && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
                int side = int(std::lround(std::min(inParent.size.width, inParent.size.height)));
                int drawn = gtk_image_get_pixel_size(GTK_IMAGE(image));
                if (drawn < side)
                    faults.push_back(name + " draws its icon " + std::to_string(drawn) + " pixels high in "
                        + std::to_string(side));
            }
            if (tableRecordOf(widget))
                rowFaults(widget, [&](NSView* row, GtkWidget* rowContainer) { walk(row, rowContainer, depth + 2); });
            if (record->second.container) {
                NSView* inner = child.get();
                if (auto* scroll = dynamic_cast<NSScrollView*>(inner))
                    inner = scroll->documentView();
                if (inner)
                    walk(inner, record->second.container, depth + 1);
            }
        }
    };
    walk(window.contentView(), root, 0);
    return faults;
}

void VHostWindowBridgeGtk::destroyWindow(WindowRecord& record)
{
    if (record.clock) {
        g_signal_handler_disconnect(record.clock, record.paintHandler);
        g_object_unref(record.clock);
        record.clock = nullptr;
    }
    forget(record.fixed);
    dropContainer(record.fixed);
    gtk_window_destroy(GTK_WINDOW(record.gtkWindow));
}

// The shape of a menu and its submenus (titles, hidden and enabled flags),
// to know when a menu bar is to be built again.
std::string menuShape(const NSMenu* menu, int depth)
{
    std::string shape;
    if (!menu || depth > 8)
        return shape;
    for (const std::shared_ptr<NSMenuItem>& item : menu->items()) {
        shape += item->title() + (item->isHidden() ? "-" : "+") + (item->isEnabled() ? "e" : "d")
            + (item->isSeparatorItem() ? "s" : "") + "{" + menuShape(item->submenu(), depth + 1) + "}";
    }
    return shape;
}

// A menu model of the menu: each item an action "menu.<number>", enabled
// as the item is; separators start sections.
GMenu* menuModel(const NSMenu* menu, int depth, std::vector<std::weak_ptr<NSMenuItem>>& items,
    GSimpleActionGroup* actions, GtkWidget* gtkWindow)
{
    GMenu* model = g_menu_new();
    GMenu* section = g_menu_new();
    for (const std::shared_ptr<NSMenuItem>& item : menu->items()) {
        if (item->isHidden())
            continue;
        if (item->isSeparatorItem()) {
            g_menu_append_section(model, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
            continue;
        }
        if (item->submenu() && depth < 8) {
            GMenu* submenu = menuModel(item->submenu(), depth + 1, items, actions, gtkWindow);
            g_menu_append_submenu(section, item->title().c_str(), G_MENU_MODEL(submenu));
            g_object_unref(submenu);
            continue;
        }
        std::string name = std::to_string(items.size());
        items.push_back(item);
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_simple_action_set_enabled(action, item->isEnabled());
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* chosen, GVariant*, gpointer window) {
            if (gBridge)
                gBridge->menuItemChosen(static_cast<GtkWidget*>(window), std::stoul(g_action_get_name(G_ACTION(chosen))));
        }), gtkWindow);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
        g_object_unref(action);
        g_menu_append(section, item->title().c_str(), ("menu." + name).c_str());
    }
    g_menu_append_section(model, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    return model;
}

void VHostWindowBridgeGtk::menuItemChosen(GtkWidget* gtkWindow, size_t index)
{
    std::shared_ptr<NSMenuItem> item;
    for (auto& entry : m_windows) {
        if (entry.second.gtkWindow == gtkWindow && index < entry.second.menuItems.size())
            item = entry.second.menuItems[index].lock();
    }
    if (item)
        (void)item->click();
    refresh();
}

void VHostWindowBridgeGtk::toolbarItemClicked(GtkWidget* gtkWindow, long tag)
{
    std::shared_ptr<NSWindow> window;
    for (auto& entry : m_windows) {
        if (entry.second.gtkWindow != gtkWindow)
            continue;
        window = entry.second.window.lock();
        // The toggle the click flipped shows the model's selection again,
        // also when the item was selected already.
        entry.second.toolbarShape.clear();
    }
    if (window && window->toolbar())
        (void)window->toolbar()->clickItemWithTag(tag);
    refresh();
}

void VHostWindowBridgeGtk::syncToolbar(WindowRecord& record, NSWindow* window)
{
    NSToolbar* toolbar = window->toolbar();
    std::string shape;
    for (size_t index = 0; toolbar && index < toolbar->items().size(); ++index) {
        const NSToolbarItem& item = *toolbar->items()[index];
        shape += item.itemIdentifier() + '\x1f' + item.label() + '\x1f' + (item.isEnabled() ? "1" : "0")
            + (item.itemIdentifier() == toolbar->selectedItemIdentifier() ? "1" : "0") + '\x1e';
    }
    if (shape == record.toolbarShape)
        return;
    record.toolbarShape = shape;
    if (record.toolbar) {
        gtk_box_remove(GTK_BOX(record.box), record.toolbar);
        record.toolbar = nullptr;
    }
    if (!toolbar || toolbar->items().empty())
        return;
    record.toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_halign(record.toolbar, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(record.toolbar, 4);
    gtk_widget_set_margin_bottom(record.toolbar, 4);
    for (const std::shared_ptr<NSToolbarItem>& item : toolbar->items()) {
        GtkWidget* button = gtk_toggle_button_new_with_label(item->label().c_str());
        setAccessibleName(button, item->itemIdentifier());
        gtk_widget_set_sensitive(button, item->isEnabled());
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), item->itemIdentifier() == toolbar->selectedItemIdentifier());
        g_object_set_data(G_OBJECT(button), "kt-tag", GINT_TO_POINTER(int(item->tag())));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* clicked, gpointer gtkWindow) {
            if (gBridge && !gBridge->syncing())
                gBridge->toolbarItemClicked(static_cast<GtkWidget*>(gtkWindow),
                    GPOINTER_TO_INT(g_object_get_data(G_OBJECT(clicked), "kt-tag")));
        }), record.gtkWindow);
        gtk_box_append(GTK_BOX(record.toolbar), button);
    }
    gtk_box_insert_child_after(GTK_BOX(record.box), record.toolbar, record.menuBar);
}

// A regular application's windows carry its menu bar (an accessory one has
// none, as on the platform).
void VHostWindowBridgeGtk::syncMenuBar(WindowRecord& record)
{
    NSApplication* application = NSApplication::sharedApplication();
    NSMenu* menu = application->activationPolicy() == NSApplication::kActivationPolicyRegular
        ? application->mainMenu() : nullptr;
    std::string shape = menu ? "menu:" + menuShape(menu, 0) : std::string();
    if (shape == record.menuShape)
        return;
    record.menuShape = shape;
    if (record.menuBar) {
        gtk_box_remove(GTK_BOX(record.box), record.menuBar);
        record.menuBar = nullptr;
    }
    if (!menu)
        return;
    record.menuItems.clear();
    GSimpleActionGroup* actions = g_simple_action_group_new();
    GMenu* model = g_menu_new();
    for (const std::shared_ptr<NSMenuItem>& item : menu->items()) {
        if (item->isHidden() || !item->submenu())
            continue;
        GMenu* submenu = menuModel(item->submenu(), 1, record.menuItems, actions, record.gtkWindow);
        g_menu_append_submenu(model, item->title().c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    record.menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(model));
    g_object_unref(model);
    gtk_widget_insert_action_group(record.gtkWindow, "menu", G_ACTION_GROUP(actions));
    g_object_unref(actions);
    gtk_box_prepend(GTK_BOX(record.box), record.menuBar);
}

void VHostWindowBridgeGtk::applyAppearance()
{
    std::string appearance = NSApplication::sharedApplication()->effectiveAppearance().name();
    if (appearance == m_appearance)
        return;
    m_appearance = appearance;
    bool dark = appearance.find("Dark") != std::string::npos;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

static int menuBarHeight(const WindowRecord& record)
{
    int height = 0;
    // The toolbar stands above the content too.
    for (GtkWidget* bar : { record.menuBar, record.toolbar }) {
        int barHeight = 0;
        if (bar)
            gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, &barHeight, nullptr, nullptr, nullptr);
        if (bar == record.toolbar && bar)
            barHeight += gtk_widget_get_margin_top(bar) + gtk_widget_get_margin_bottom(bar);
        height += barHeight;
    }
    return height;
}

// The window where its model frame puts it on the screen (the model counts
// from the bottom left of the main screen, X from the top left). GTK has no
// call that places a toplevel, and with no window manager to place them every
// window would open at the top left, over the ones before it: the connections
// list would hide the main window's texts. The window's own menu bar stands
// above its content, where the screen's menu bar would be.
void VHostWindowBridgeGtk::placeWindow(WindowRecord& record, const NSWindow& window)
{
#ifdef GDK_WINDOWING_X11
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(record.gtkWindow));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return;
    // The model's screen is the display the windows are on (Core Graphics
    // reads the same X screen), whose size X gives at once.
    // The X window is the content, under where the title bar would be.
    NSRect frame = window.contentRectForFrameRect(window.frame());
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    int screen = DefaultScreen(display);
    double screenHeight = DisplayHeight(display, screen);
    // As on the Mac, a window is kept on the screen: one whose frame reaches
    // past the screen's edge is moved in, so that its controls can be
    // clicked.
    int menuBar = menuBarHeight(record);
    int width = int(std::lround(frame.size.width));
    int height = int(std::lround(frame.size.height)) + menuBar;
    int left = std::clamp(int(std::lround(frame.origin.x)), 0, std::max(0, DisplayWidth(display, screen) - width));
    int top = std::clamp(int(std::lround(screenHeight - frame.origin.y - frame.size.height)) - menuBar, 0,
        std::max(0, DisplayHeight(display, screen) - height));
    if (left == record.left && top == record.top)
        return;
    record.left = left;
    record.top = top;
    XMoveWindow(display, gdk_x11_surface_get_xid(surface), left, top);
#else
    (void)record;
    (void)window;
#endif
}

void VHostWindowBridgeGtk::syncWindow(WindowRecord& record, NSWindow* window)
{
    // The Dock's badge (a count of unread messages, say) shows in the titles
    // of the application's windows, as there is no Dock to carry it.
    std::string title = window->title();
    // A sheet without a title of its own belongs to its parent: it bears the
    // parent's, as the parent's title bar is what stands over it on the Mac.
    if (title.empty() && window->sheetParent())
        title = window->sheetParent()->title();
    const std::string& badge = NSDockTile::applicationDockTile()->badgeLabel();
    if (!badge.empty())
        title += " (" + badge + ")";
    if (title != record.title) {
        record.title = title;
        gtk_window_set_title(GTK_WINDOW(record.gtkWindow), record.title.c_str());
    }
    syncMenuBar(record);
    syncToolbar(record, window);
    // GTK's window is the content: the model's frame has the title bar over
    // it, which the window manager draws.
    NSRect contentRect = window->contentRectForFrameRect(window->frame());
    int width = int(std::lround(contentRect.size.width));
    int height = int(std::lround(contentRect.size.height));
    if (width != record.width || height != record.height) {
        record.width = width;
        record.height = height;
        setSizeWish(record.fixed, 0, width);
        setSizeWish(record.fixed, 1, height);
        // The window's own menu bar comes on top of the content.
        gtk_window_set_default_size(GTK_WINDOW(record.gtkWindow), width, height + menuBarHeight(record));
        if (record.shown)
            record.resizePasses = kResizePasses;
    }
    NSApplication* application = NSApplication::sharedApplication();
    NSWindow* parent = window->sheetParent();
    int modal = parent || application->modalWindow() == window;
    if (modal != record.modal) {
        record.modal = modal;
        gtk_window_set_modal(GTK_WINDOW(record.gtkWindow), modal);
    }
    if (parent != record.transientFor) {
        record.transientFor = parent;
        auto found = parent ? m_windows.find(parent) : m_windows.end();
        gtk_window_set_transient_for(GTK_WINDOW(record.gtkWindow),
            found != m_windows.end() ? GTK_WINDOW(found->second.gtkWindow) : nullptr);
    }
    NSView* content = window->contentView();
    if (content) {
        syncChildren(content, record.fixed, content->frame().size.height, false, true);
    }
    if (!record.shown)
        gtk_widget_realize(record.gtkWindow);
    placeWindow(record, *window);
    if (!record.shown) {
        record.shown = true;
        gtk_window_present(GTK_WINDOW(record.gtkWindow));
    }
    if (!record.clock) {
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(record.gtkWindow)) {
            record.clock = GDK_FRAME_CLOCK(g_object_ref(clock));
            record.paintHandler = g_signal_connect(clock, "after-paint",
                G_CALLBACK(+[](GdkFrameClock*, gpointer gtkWindow) {
                    if (gBridge)
                        gBridge->windowPainted(static_cast<GtkWidget*>(gtkWindow));
                }),
                record.gtkWindow);
        }
    }
    // The Dock would draw attention to an application with a badge: the
    // window manager is asked to, through the window's urgency hint.
    int urgent = !badge.empty();
    if (urgent != record.urgent && gtk_widget_get_realized(record.gtkWindow)) {
        record.urgent = urgent;
#ifdef GDK_WINDOWING_X11
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(record.gtkWindow));
        if (surface && GDK_IS_X11_SURFACE(surface))
            gdk_x11_surface_set_urgency_hint(surface, urgent);
#endif
    }
}

void VHostWindowBridgeGtk::refresh()
{
    // A model call from a signal may come back here while a refresh runs.
    if (m_refreshing)
        return;
    m_refreshing = true;
    m_syncing = true;
    applyAppearance();
    for (auto& entry : m_views)
        entry.second.seen = false;
    std::vector<std::shared_ptr<NSWindow>> windows = NSApplication::sharedApplication()->orderedWindows();
    // Back to front, so that a sheet's parent exists before the sheet.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        NSWindow* window = it->get();
        auto found = m_windows.find(window);
        if (found != m_windows.end() && found->second.window.lock() != *it) {
            destroyWindow(found->second);
            m_windows.erase(found);
            found = m_windows.end();
        }
        if (found == m_windows.end()) {
            WindowRecord record;
            record.window = *it;
            record.gtkWindow = gtk_window_new();
            record.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            record.fixed = newContainer();
            m_containers[record.fixed];
            gtk_box_append(GTK_BOX(record.box), record.fixed);
            gtk_window_set_child(GTK_WINDOW(record.gtkWindow), record.box);
            gtk_window_set_resizable(GTK_WINDOW(record.gtkWindow), (window->styleMask() & NSWindow::kStyleResizable) != 0);
            gtk_window_set_deletable(GTK_WINDOW(record.gtkWindow), window->hasCloseBox());
            g_signal_connect(record.gtkWindow, "close-request", G_CALLBACK(windowCloseRequest), nullptr);
            GtkEventController* keys = gtk_event_controller_key_new();
            g_signal_connect(keys, "key-pressed", G_CALLBACK(windowKeyPressed), nullptr);
            gtk_widget_add_controller(record.gtkWindow, keys);
            found = m_windows.emplace(window, std::move(record)).first;
        }
        syncWindow(found->second, window);
    }
    // The status item goes to the tray once there is one.
    const std::vector<std::shared_ptr<NSStatusItem>>& statusItems = NSStatusBar::systemStatusBar()->items();
    if (!statusItems.empty() && !m_statusItem && sessionBus())
        m_statusItem = std::make_unique<VHostStatusNotifierItem>(m_bus, [] {
            if (gBridge)
                gBridge->refresh();
        });
    if (m_statusItem)
        m_statusItem->update(statusItems.empty() ? nullptr : statusItems.front());
    // Windows off screen or gone, and views no longer in a shown tree.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        std::shared_ptr<NSWindow> window = it->second.window.lock();
        bool shown = window && window->isVisible()
            && std::find(windows.begin(), windows.end(), window) != windows.end();
        if (shown) {
            ++it;
            continue;
        }
        destroyWindow(it->second);
        it = m_windows.erase(it);
    }
    for (auto it = m_views.begin(); it != m_views.end();) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        ViewRecord record = it->second;
        removeChild(record);
        it = m_views.begin();
    }
    flushLayouts();
    m_syncing = false;
    m_refreshing = false;
}

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

void VHostWindowBridgeGtk::showNotification(const NSUserNotification& notification)
{
    if (!m_actionSignal) {
        if (!sessionBus())
            return;
        // Only the server that owns the name may report a click.
        m_actionSignal = g_dbus_connection_signal_subscribe(m_bus, kNotificationsName, kNotificationsName,
            "ActionInvoked", kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer) {
                if (!gBridge || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
                    return;
                guint32 id = 0;
                const gchar* action = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &action);
                gBridge->notificationClicked(id, action ? action : "");
            },
            nullptr, nullptr);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Show");
    if (notification.hasActionButton && !notification.actionButtonTitle.empty()) {
        g_variant_builder_add(&actions, "s", "action");
        g_variant_builder_add(&actions, "s", notification.actionButtonTitle.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    std::string body = notification.subtitle.empty() ? notification.informativeText
                                                     : notification.subtitle + "\n" + notification.informativeText;
    std::string application = NSApplication::sharedApplication()->localizedName();
    auto* shown = new std::pair<std::string, std::string>(notification.identifier, notification.title);
    g_dbus_connection_call(m_bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
        g_variant_new("(susssasa{sv}i)", application.c_str(), 0u, "", notification.title.c_str(), body.c_str(),
            &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<std::string, std::string>> shownNotification(
                static_cast<std::pair<std::string, std::string>*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (!reply)
                return;
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (gBridge)
                gBridge->notificationShown(id, std::move(*shownNotification));
        },
        shown);
}

// NOTE: without a session bus address GLib runs dbus-launch for each ask, a
// fork of this whole process for each folder of the path: asked on every
// refresh, that left the loop too busy to draw for seconds at a time. A
// failed ask is made again only now and then, for a bus that comes later.
GDBusConnection* VHostWindowBridgeGtk::sessionBus()
{
    if (m_bus)
        return m_bus;
    auto now = std::chrono::steady_clock::now();
    if (m_busAskedAt && now - *m_busAskedAt < std::chrono::seconds(kBusRetrySeconds))
        return nullptr;
    m_busAskedAt = now;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return m_bus;
}

void VHostWindowBridgeGtk::notificationClicked(uint32_t id, const std::string& action)
{
    auto found = m_notifications.find(id);
    if (found == m_notifications.end())
        return;
    NSUserNotificationCenter* center = NSUserNotificationCenter::defaultUserNotificationCenter();
    const std::vector<NSUserNotification>& delivered = center->deliveredNotifications();
    for (size_t index = delivered.size(); index-- > 0;) {
        if (delivered[index].identifier == found->second.first && delivered[index].title == found->second.second) {
            (void)center->activate(index, action == "action" ? NSUserNotification::kActionButtonClicked
                                                             : NSUserNotification::kContentsClicked);
            break;
        }
    }
    refresh();
}

struct AlertRun {
    int pressed = -1;
    bool done = false;
};

void alertButtonClicked(GtkButton* button, gpointer data)
{
    auto* run = static_cast<AlertRun*>(data);
    run->pressed = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "kt-index"));
    run->done = true;
}

int VHostWindowBridgeGtk::runAlert(VHostAlert& alert)
{
    AlertRun run;
    int last = int(alert.buttons.size()) - 1;
    GtkWidget* window = gtk_window_new();
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), alert.messageText.c_str());
    if (std::shared_ptr<NSWindow> key = NSApplication::sharedApplication()->keyWindow()) {
        auto found = m_windows.find(key.get());
        if (found != m_windows.end())
            gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(found->second.gtkWindow));
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(box, 20);
    gtk_widget_set_margin_end(box, 20);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 20);
    gtk_window_set_child(GTK_WINDOW(window), box);
    GtkWidget* message = gtk_label_new(alert.messageText.c_str());
    gtk_widget_add_css_class(message, "title-4");
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    setAccessibleName(message, "messageText");
    gtk_box_append(GTK_BOX(box), message);
    if (!alert.informativeText.empty()) {
        GtkWidget* informative = gtk_label_new(alert.informativeText.c_str());
        gtk_label_set_wrap(GTK_LABEL(informative), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(informative), 50);
        gtk_label_set_xalign(GTK_LABEL(informative), 0);
        setAccessibleName(informative, "informativeText");
        gtk_box_append(GTK_BOX(box), informative);
    }
    std::vector<GtkWidget*> entries;
    for (size_t index = 0; index < alert.fields.size(); ++index) {
        const VHostAlertField& field = alert.fields[index];
        GtkWidget* label = gtk_label_new(field.label.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_box_append(GTK_BOX(box), label);
        GtkWidget* entry = field.secure ? gtk_password_entry_new() : gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(entry), field.value.c_str());
        setAccessibleName(entry, "field" + std::to_string(index));
        gtk_box_append(GTK_BOX(box), entry);
        entries.push_back(entry);
    }
    // The buttons from the right: the first (the default) rightmost, the
    // cancelling one to its left, as the platform lays an alert out.
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_box_append(GTK_BOX(box), buttons);
    for (int index = last; index >= 0; --index) {
        GtkWidget* button = gtk_button_new_with_label(alert.buttons[size_t(index)].c_str());
        g_object_set_data(G_OBJECT(button), "kt-index", GINT_TO_POINTER(index));
        setAccessibleName(button, "button" + std::to_string(index));
        g_signal_connect(button, "clicked", G_CALLBACK(alertButtonClicked), &run);
        gtk_box_append(GTK_BOX(buttons), button);
        if (index == 0 && alert.defaultIsFirst) {
            gtk_widget_add_css_class(button, "suggested-action");
            gtk_window_set_default_widget(GTK_WINDOW(window), button);
        }
    }
    // A password entry is no GtkEntry, but has the same property.
    for (GtkWidget* entry : entries)
        g_object_set(entry, "activates-default", TRUE, nullptr);
    // Closing the dialog or Escape is the cancelling answer.
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto* alertRun = static_cast<AlertRun*>(data);
        alertRun->done = true;
        return TRUE;
    }), &run);
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType,
        gpointer data) -> gboolean {
        if (key != GDK_KEY_Escape)
            return FALSE;
        static_cast<AlertRun*>(data)->done = true;
        return TRUE;
    }), &run);
    gtk_widget_add_controller(window, keys);
    gtk_window_present(GTK_WINDOW(window));
    // Assistive software may answer it too, through the accessibility
    // socket; its answer and texts stand.
    runUntil([&run, &alert] { return run.done || alert.answeredButton >= 0; });
    if (alert.answeredButton >= 0) {
        gtk_window_destroy(GTK_WINDOW(window));
        return alert.answeredButton;
    }
    for (size_t index = 0; index < entries.size(); ++index)
        alert.fields[index].value = gtk_editable_get_text(GTK_EDITABLE(entries[index]));
    gtk_window_destroy(GTK_WINDOW(window));
    return run.pressed >= 0 ? run.pressed : last;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct ChooserRun {
    std::string path;
    bool done = false;
};

std::string VHostWindowBridgeGtk::runFileChooser(bool save, const std::string& title, const std::string& folder,
    const std::string& name)
{
    ChooserRun run;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel", GTK_RESPONSE_CANCEL,
        save ? "Save" : "Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (!folder.empty()) {
        GFile* file = g_file_new_for_path(folder.c_str());
        (void)gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), file, nullptr);
        g_object_unref(file);
    }
    if (save && !name.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* chooser, int response, gpointer data) {
        auto* chooserRun = static_cast<ChooserRun*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser))) {
                if (char* path = g_file_get_path(file)) {
                    chooserRun->path = path;
                    g_free(path);
                }
                g_object_unref(file);
            }
        }
        chooserRun->done = true;
    }), &run);
    gtk_window_present(GTK_WINDOW(dialog));
    runUntil([&run] { return run.done; });
    gtk_window_destroy(GTK_WINDOW(dialog));
    return run.path;
}

G_GNUC_END_IGNORE_DEPRECATIONS

[[maybe_unused]] const bool gRegistered = VHostWindowBridge::registerMaker(&VHostWindowBridgeGtk::make);

}
