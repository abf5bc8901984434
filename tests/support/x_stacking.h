#pragma once
// The X server's stacking order of top-level windows, for tests that run on a display of their own.
#include <X11/Xlib.h>

namespace velmora {

// True when upper is stacked above lower among the root's children (the X server's order,
// bottom first).
inline bool stacked_above(Display *dpy, Window upper, Window lower)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    int up = -1, low = -1;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == upper)
                up = int(i);
            if (children[i] == lower)
                low = int(i);
        }
        if (children)
            XFree(children);
    }
    return up >= 0 && low >= 0 && up > low;
}

} // namespace velmora
