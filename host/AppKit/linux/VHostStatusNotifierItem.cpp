/*
 * Offers a status item and its menu to the desktop's tray over D-Bus, as one object for the item
 * and one for the menu. The tray reads the item's properties, fetches the menu through layout, and
 * sends clicks back by number, which methodCall turns into clicks on the real menu items. layout
 * and methodCall share m_items, the table from those numbers to menu items. update is to be called
 * with the current item; it signals the tray only when something it compares has changed.
 */
#include "host/AppKit/linux/VHostStatusNotifierItem.h"

#include "host/AppKit/NSApplication.h"
#include "host/AppKit/NSMenu.h"
#include "host/AppKit/NSStatusBar.h"

#include <unistd.h>

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Menus deeper than this are not offered to the tray.
constexpr int kMaximumDepth = 8;

// Both registrations take their interface from this text, and GDBus checks incoming calls against
// it before they reach methodCall or property. The format strings there must therefore agree with
// the argument types given here.
constexpr const char* kInterfaces = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>
)xml";

// Writes a menu as one string so that update can find changes by comparing text. A visible,
// enabled "Open" without a submenu gives "Open+e{}"; hiding it gives "Open-e{}". The depth limit
// also ends the recursion if a menu contains itself.
std::string shapeOf(const NSMenu* menu, int depth)
{
    std::string shape;
    if (!menu || depth > kMaximumDepth)
        return shape;
    for (const std::shared_ptr<NSMenuItem>& item : menu->items()) {
        shape += item->title() + (item->isHidden() ? "-" : "+") + (item->isEnabled() ? "e" : "d")
            + (item->isSeparatorItem() ? "s" : "") + "{" + shapeOf(item->submenu(), depth + 1) + "}";
    }
    return shape;
}

}

// Takes its own reference to the bus and exports both objects before asking for the name and
// watching for the tray, so that they are there when a tray comes looking. GDBus keeps the plain
// this pointer as callback data, so the object must not move while it is registered.
VHostStatusNotifierItem::VHostStatusNotifierItem(GDBusConnection* bus, std::function<void()> afterAct)
    : m_bus(G_DBUS_CONNECTION(g_object_ref(bus)))
    , m_afterAct(std::move(afterAct))
{
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    static const GDBusInterfaceVTable vtable = { methodCall, property, nullptr, { nullptr } };
    m_itemObject = g_dbus_connection_register_object(m_bus, kItemPath,
        g_dbus_node_info_lookup_interface(info, kItemInterface), &vtable, this, nullptr, nullptr);
    m_menuObject = g_dbus_connection_register_object(m_bus, kMenuPath,
        g_dbus_node_info_lookup_interface(info, kMenuInterface), &vtable, this, nullptr, nullptr);
    // Each registration holds its own reference to its interface description, so the parsed whole
    // can go.
    g_dbus_node_info_unref(info);
    // The process number keeps the name apart from those of other programs: process 4321 owns
    // "org.kde.StatusNotifierItem-4321-1".
    m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    m_nameOwner = g_bus_own_name_on_connection(m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        nullptr, nullptr, nullptr, nullptr);
    // Whenever a watcher (the tray) appears, the item registers with it.
    m_watch = g_bus_watch_name_on_connection(m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<VHostStatusNotifierItem*>(data)->registerWithWatcher();
        },
        nullptr, this, nullptr);
}

// Ends the watch, the name and both registrations, which carry this object's pointer or use the
// connection, and only then drops the reference to the connection.
VHostStatusNotifierItem::~VHostStatusNotifierItem()
{
    g_bus_unwatch_name(m_watch);
    g_bus_unown_name(m_nameOwner);
    g_dbus_connection_unregister_object(m_bus, m_itemObject);
    g_dbus_connection_unregister_object(m_bus, m_menuObject);
    g_object_unref(m_bus);
}

// Sends the bus name the tray should look at. With no callback given, the call returns at once and
// its reply is not looked at.
void VHostStatusNotifierItem::registerWithWatcher()
{
    g_dbus_connection_call(m_bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
        "RegisterStatusNotifierItem", g_variant_new("(s)", m_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr, nullptr);
}

void VHostStatusNotifierItem::update(const std::shared_ptr<NSStatusItem>& item)
{
    // The image name leads the string, so a new icon counts as a change just as a new menu does.
    std::string shape = item ? item->imageName() + "|" + shapeOf(item->menu(), 0) : std::string();
    // If the old item is gone and the new one is null, the pointers compare equal, but the stored
    // text has at least a "|" and the new one is empty, so the tray is still told.
    bool same = m_item.lock() == item;
    if (same && shape == m_shape)
        return;
    m_item = item;
    m_shape = shape;
    // Raised before the signal, so that the signal and the layout fetched after it carry the same
    // number. The 0 in the signal names the root, meaning the whole menu.
    ++m_revision;
    g_dbus_connection_emit_signal(m_bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
        g_variant_new("(ui)", m_revision, 0), nullptr);
    g_dbus_connection_emit_signal(m_bus, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr, nullptr);
}

// Builds the menu as nested (number, properties, children) values and refills m_items on the way,
// so a number belongs to the latest layout.
GVariant* VHostStatusNotifierItem::layout(int32_t parent, int32_t depth)
{
    std::shared_ptr<NSStatusItem> item = m_item.lock();
    // Slot 0 stands for the root, which has no menu item, so that every other number is an index
    // into the table.
    m_items.assign(1, std::weak_ptr<NSMenuItem>());
    // The numbers are given in the menu's order, the same on every call for
    // the same menu.
    std::function<GVariant*(const NSMenuItem*, const NSMenu*, int32_t, int)> node
        = [&](const NSMenuItem* owner, const NSMenu* menu, int32_t id, int level) {
              GVariantBuilder properties;
              g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
              if (owner && owner->isSeparatorItem()) {
                  g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
              } else if (owner) {
                  g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(owner->title().c_str()));
                  // An item with a submenu is offered as enabled even if it is disabled itself, so
                  // that the submenu can still be opened.
                  g_variant_builder_add(&properties, "{sv}", "enabled",
                      g_variant_new_boolean(owner->isEnabled() || owner->submenu()));
              }
              if (owner)
                  g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(!owner->isHidden()));
              if (menu)
                  g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
              GVariantBuilder children;
              g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
              if (menu && level < kMaximumDepth) {
                  for (const std::shared_ptr<NSMenuItem>& entry : menu->items()) {
                      // The number is taken and stored before the submenu is visited, so parents
                      // come before their children: A with a child A1, followed by B, are numbered
                      // 1, 2 and 3. Hidden entries take numbers too.
                      auto childID = int32_t(m_items.size());
                      m_items.push_back(entry);
                      g_variant_builder_add(&children, "v", node(entry.get(), entry->submenu(), childID, level + 1));
                  }
              }
              // g_variant_new consumes both builders, so neither needs clearing.
              return g_variant_new("(ia{sv}av)", id, &properties, &children);
          };
    GVariant* root = node(nullptr, item ? item->menu() : nullptr, 0, 0);
    (void)parent;
    (void)depth;
    return g_variant_new("(u@(ia{sv}av))", m_revision, root);
}

// Serves both objects, told apart by method name alone, as no name occurs in both interfaces. Each
// branch answers the invocation exactly once, since answering hands it back to GDBus.
void VHostStatusNotifierItem::methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* self = static_cast<VHostStatusNotifierItem*>(data);
    std::string name = method;
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
        g_dbus_method_invocation_return_value(invocation, self->layout(parent, depth));
        return;
    }
    if (name == "GetGroupProperties") {
        // The properties already travel inside the layout, so the list here is empty whatever is
        // asked for.
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a(ia{sv}) [],)"));
        return;
    }
    if (name == "AboutToShow") {
        // FALSE tells the tray that it need not fetch the layout again before showing the menu;
        // changes are announced by update.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (name == "Event") {
        gint32 id = -1;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        // Answered before the click, so that the tray does not wait for whatever the click sets
        // off.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->m_items.empty())
            (void)self->layout(0, -1);
        // The test for a positive number comes before the cast, which would turn -1 into a huge
        // index. The root, an unknown number and an item that no longer exists all give null and
        // do nothing.
        std::shared_ptr<NSMenuItem> item = id > 0 && size_t(id) < self->m_items.size() ? self->m_items[size_t(id)].lock() : nullptr;
        if (item && event && std::string(event) == "clicked") {
            (void)item->click();
            self->m_afterAct();
        }
        return;
    }
    // All three act as a click on the status item itself; the pointer position sent along is not
    // used.
    if (name == "Activate" || name == "ContextMenu" || name == "SecondaryActivate") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (std::shared_ptr<NSStatusItem> item = self->m_item.lock()) {
            (void)item->click();
            self->m_afterAct();
        }
        return;
    }
    // Scroll ends up here: it is answered with no values and has no effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* VHostStatusNotifierItem::property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
    const gchar* name, GError**, gpointer data)
{
    auto* self = static_cast<VHostStatusNotifierItem*>(data);
    std::string key = name;
    // One getter serves both objects, and "Status" exists in both interfaces, so the interface has
    // to be checked before the name.
    if (std::string(interface) == kMenuInterface) {
        if (key == "Version")
            return g_variant_new_uint32(3);
        if (key == "TextDirection")
            return g_variant_new_string("ltr");
        return g_variant_new_string("normal");
    }
    // The strong reference keeps the item alive while its values are read; it is null once the
    // item is gone.
    std::shared_ptr<NSStatusItem> item = self->m_item.lock();
    std::string title = NSApplication::sharedApplication()->localizedName();
    if (key == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (key == "Id" || key == "Title")
        return g_variant_new_string(title.c_str());
    // Without an item the object stays on the bus but reports itself as passive.
    if (key == "Status")
        return g_variant_new_string(item ? "Active" : "Passive");
    if (key == "IconName")
        return g_variant_new_string(item ? item->imageName().c_str() : "");
    if (key == "IconThemePath")
        return g_variant_new_string("");
    if (key == "Menu")
        return g_variant_new_object_path(kMenuPath);
    if (key == "ItemIsMenu")
        return g_variant_new_boolean(TRUE);
    // Among the declared properties only WindowId is left, and 0 stands for no window.
    return g_variant_new_int32(0);
}
