/* Takes the clipboard and the primary selection and never answers a request for them, as a
 * program that hangs while holding what it copied. Says "owned" once it holds both; ends when
 * its standard input closes. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy)
        return 2;
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
    XSetSelectionOwner(dpy, XA_PRIMARY, w, CurrentTime);
    XSync(dpy, False);
    if (XGetSelectionOwner(dpy, XA_PRIMARY) != w)
        return 3;
    printf("owned\n");
    fflush(stdout);
    /* Its requests are never read, let alone answered. */
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
