/* Takes the clipboard and the primary selection and never answers a request for them, as a
 * program that hangs while holding what it copied. Says "owned" once it holds both; when its
 * standard input closes, says "requests N", the requests for them it received, and ends. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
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
    /* Its requests are counted, never answered. */
    long requests = 0;
    struct pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionRequest)
                ++requests;
        }
        if (poll(fds, 2, -1) < 0)
            break;
        if (fds[0].revents) {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
    }
    /* What came in last, before the count. */
    XSync(dpy, False);
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest)
            ++requests;
    }
    printf("requests %ld\n", requests);
    fflush(stdout);
    return 0;
}
