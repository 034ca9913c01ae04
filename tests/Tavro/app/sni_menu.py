#!/usr/bin/python3
# The application's StatusNotifierItem as a host sees it on the session bus.
#   sni_menu.py item              prints "<service> <menu path>" of the one registered item
#   sni_menu.py layout            prints the menu's entries ("label enabled"), separators as "-"
#   sni_menu.py icons             prints each entry's label, its icon-name and whether it also sends pixels
#   sni_menu.py shortcuts         prints each entry's label and its shortcut as the host reads it
#   sni_menu.py click <label>     sends the host's "clicked" event to the entry with that label
#   sni_menu.py activate <x> <y>  asks the item for its primary action, as a left click does
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def item(bus):
    end = time.time() + 20
    while time.time() < end:
        try:
            watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
            items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
            if items:
                service, _, path = str(items[0]).partition("/")
                return service, "/" + path if path else "/StatusNotifierItem"
        except dbus.DBusException:
            pass
        time.sleep(0.2)
    sys.exit("no StatusNotifierItem registered with the watcher")


def menu_path(bus, service, path):
    obj = bus.get_object(service, path)
    return str(obj.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE))


def entries(bus, service, menu):
    obj = bus.get_object(service, menu)
    obj.AboutToShow(0, dbus_interface=MENU)
    _, layout = obj.GetLayout(0, -1, [], dbus_interface=MENU)
    out = []
    for child in layout[2]:
        ident, props = int(child[0]), child[1]
        if props.get("type") == "separator":
            out.append((ident, "-", True, props))
        else:
            out.append((ident, str(props.get("label", "")).replace("_", ""), bool(props.get("enabled", True)), props))
    return out


def main():
    bus = dbus.SessionBus()
    service, path = item(bus)
    what = sys.argv[1]
    if what == "item":
        print(service, menu_path(bus, service, path))
        return
    if what == "activate":
        bus.get_object(service, path).Activate(int(sys.argv[2]), int(sys.argv[3]), dbus_interface=ITEM)
        return
    menu = menu_path(bus, service, path)
    found = entries(bus, service, menu)
    if what == "layout":
        for _, label, enabled, _ in found:
            print(label if label == "-" else f"{label} {'enabled' if enabled else 'disabled'}")
    elif what == "icons":
        for _, label, _, props in found:
            if label != "-":
                pixels = " +pixels" if "icon-data" in props else ""
                print(f"{label}: {props.get('icon-name', '')}{pixels}")
    elif what == "shortcuts":
        for _, label, _, props in found:
            if label != "-":
                keys = ["+".join(str(k) for k in combo) for combo in props.get("shortcut", [])]
                print(f"{label}: {' '.join(keys)}")
    elif what == "click":
        ident = next((i for i, label, _, _ in found if label == sys.argv[2]), None)
        if ident is None:
            sys.exit(f"no entry {sys.argv[2]!r}")
        bus.get_object(service, menu).Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                                            dbus_interface=MENU)


if __name__ == "__main__":
    main()
