#include "app/bounded_text/clipboard_read.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>

#include <poll.h>

// Xlib's macros go after Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora {

namespace {

// A connection of our own, opened at the first paste and kept, with a window that receives
// the owners' answers. The UI thread's alone.
struct Requestor {
    Display *dpy = nullptr;
    Window win = 0;
    bool tried = false;
    unsigned long serial = 0;
};

Requestor &requestor()
{
    static Requestor r;
    if (!r.tried) {
        r.tried = true;
        r.dpy = XOpenDisplay(nullptr);
        if (r.dpy) {
            r.win = XCreateSimpleWindow(r.dpy, DefaultRootWindow(r.dpy), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(r.dpy, r.win, PropertyChangeMask);
        }
    }
    return r;
}

// The next event of the window that matches, waiting at most OWNER_WAIT_MSECS for it.
template <typename Match>
bool next_event(Requestor &r, XEvent &ev, Match match)
{
    QDeadlineTimer deadline(ClipboardRead::OWNER_WAIT_MSECS);
    for (;;) {
        while (XPending(r.dpy)) {
            XNextEvent(r.dpy, &ev);
            if (match(ev))
                return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        pollfd fd{ConnectionNumber(r.dpy), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

enum class Got { TEXT, REFUSED, NO_ANSWER };

// One conversion of the selection to target, its parts put together when the owner sends them
// in parts (INCR).
Got convert(Requestor &r, Atom selection, Atom target, QByteArray &out)
{
    // Each request its own property: a late answer to an earlier one is told apart.
    const Atom prop = XInternAtom(r.dpy, QByteArray("VELMORA_PASTE_" + QByteArray::number(++r.serial % 8)).constData(), False);
    XDeleteProperty(r.dpy, r.win, prop);
    XConvertSelection(r.dpy, selection, target, prop, r.win, CurrentTime);
    XFlush(r.dpy);
    XEvent ev;
    if (!next_event(r, ev, [&](const XEvent &e) {
            return e.type == SelectionNotify && e.xselection.selection == selection && e.xselection.target == target &&
                   (e.xselection.property == prop || e.xselection.property == None);
        }))
        return Got::NO_ANSWER;
    if (ev.xselection.property == None)
        return Got::REFUSED;
    const Atom incr = XInternAtom(r.dpy, "INCR", False);
    const auto read_property = [&](Atom &type) {
        QByteArray part;
        long offset = 0;
        for (;;) {
            Atom actual = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(r.dpy, r.win, prop, offset, 1 << 20, False, AnyPropertyType, &actual, &format,
                                   &items, &after, &data) != Success)
                break;
            type = actual;
            const qsizetype bytes = qsizetype(items) * (format == 32 ? qsizetype(sizeof(long)) : format / 8);
            if (data) {
                part.append(reinterpret_cast<const char *>(data), bytes);
                XFree(data);
            }
            if (after == 0 || bytes == 0)
                break;
            offset += long(bytes / 4);
        }
        XDeleteProperty(r.dpy, r.win, prop);
        XFlush(r.dpy);
        return part;
    };
    Atom type = None;
    QByteArray first = read_property(type);
    if (type != incr) {
        out = first;
        return Got::TEXT;
    }
    // In parts: each new value of the property is the next part, an empty one the end.
    out.clear();
    for (;;) {
        if (!next_event(r, ev, [&](const XEvent &e) {
                return e.type == PropertyNotify && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
            }))
            return Got::NO_ANSWER;
        QByteArray part = read_property(type);
        if (part.isEmpty())
            return Got::TEXT;
        out.append(part);
    }
}

} // namespace

std::optional<QString> ClipboardRead::text(QClipboard::Mode mode)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    const bool ours = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    if (ours || QGuiApplication::platformName() != QLatin1String("xcb"))
        return clipboard->text(mode);
    Requestor &r = requestor();
    if (!r.dpy)
        return clipboard->text(mode);
    const Atom selection = mode == QClipboard::Selection ? XA_PRIMARY : XInternAtom(r.dpy, "CLIPBOARD", False);
    if (XGetSelectionOwner(r.dpy, selection) == None)
        return QString();
    // The text kinds an owner may offer, the richest first; each refusal is an answer of its own.
    const struct {
        const char *name;
        bool latin1;
    } kinds[] = {{"UTF8_STRING", false}, {"text/plain;charset=utf-8", false}, {"STRING", true}};
    for (const auto &kind : kinds) {
        QByteArray data;
        switch (convert(r, selection, XInternAtom(r.dpy, kind.name, False), data)) {
        case Got::TEXT:
            return kind.latin1 ? QString::fromLatin1(data) : QString::fromUtf8(data);
        case Got::NO_ANSWER:
            return std::nullopt;
        case Got::REFUSED:
            break;
        }
    }
    // An image, a list of files: no text to paste.
    return QString();
}

bool ClipboardRead::offered(QClipboard::Mode mode)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    const bool ours = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    if (ours || QGuiApplication::platformName() != QLatin1String("xcb")) {
        const QMimeData *data = clipboard->mimeData(mode);
        return data && data->hasText() && !data->text().isEmpty();
    }
    Requestor &r = requestor();
    if (!r.dpy)
        return true;
    const Atom selection = mode == QClipboard::Selection ? XA_PRIMARY : XInternAtom(r.dpy, "CLIPBOARD", False);
    return XGetSelectionOwner(r.dpy, selection) != None;
}

QString ClipboardRead::no_answer_word()
{
    return QStringLiteral("Nothing was pasted: the program that holds the clipboard did not answer within %1 s.")
        .arg(OWNER_WAIT_MSECS / 1000);
}

} // namespace velmora
