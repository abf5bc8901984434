#pragma once
// Finding and closing an application's top-level windows on a display of the test's own.
#include <QByteArray>
#include <X11/Xlib.h>

namespace velmoratest {

// The first viewable window under w titled title, 0 for none.
inline Window find_viewable_window(Display *dpy, Window w, const char *title)
{
    char *name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = qstrcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes attrs;
        if (match && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable)
            return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            found = find_viewable_window(dpy, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

// A window manager's close request.
inline void send_delete_window(Display *dpy, Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

} // namespace velmoratest
