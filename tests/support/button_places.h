#pragma once

// Where a dialog's OK and Cancel stand on the screen, and the dialog's size: what a pointer left
// over a button meets after a choice. Choices are made as a user makes them: keys to the widget
// that has focus, clicks at a widget's place.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QTest>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

namespace velmora::test {

// The two window sizes the dialogs are checked at, as `window` rows of a data function.
inline void add_window_sizes()
{
    QTest::addColumn<QSize>("window");
    QTest::newRow("1600x1000") << QSize(1600, 1000);
    QTest::newRow("1100x720") << QSize(1100, 720);
}

// The main window a dialog opens over, shown at a row's `window` size.
class HostWindow : public QWidget {
public:
    explicit HostWindow(QSize size)
    {
        resize(size);
        show();
    }
};

// A column name long enough to widen a dialog that sizes itself by its lists.
inline const QString LONG_COLUMN_NAME = QStringLiteral("customer_lifetime_value_in_euros_after_returns_and_discounts_2024");

// Column names from the data long enough to widen a dialog a hundred times over, by kind.
inline QList<std::pair<const char *, QString>> long_data_names()
{
    return {{"10,000 emoji", QString::fromUtf8("\U0001F600").repeated(10'000)},
            {"10,000 keycaps", QString::fromUtf8("1\u20E3").repeated(10'000)},
            {"100,000 letters", QString(100'000, u'a')}};
}

// A button that is hidden has no place: it is compared once it shows.
struct ButtonPlaces {
    std::optional<QPoint> ok;
    std::optional<QPoint> cancel;
    QSize size;
};

// Laid-out places once the posted layout requests have run.
inline ButtonPlaces button_places(const QDialog &d, const QAbstractButton *ok, const QAbstractButton *cancel)
{
    QApplication::processEvents();
    auto place = [](const QAbstractButton *b) {
        return b && b->isVisible() ? std::optional(b->mapToGlobal(QPoint())) : std::nullopt;
    };
    return {place(ok), place(cancel), d.size()};
}

inline ButtonPlaces button_places(const QDialog &d, const QDialogButtonBox *box)
{
    return button_places(d, box->button(QDialogButtonBox::Ok), box->button(QDialogButtonBox::Cancel));
}

// "OK moved (dx, dy), Cancel (dx, dy), size WxH -> WxH", for a failure's message and the report;
// a button hidden in either is left out.
inline QString moves(const ButtonPlaces &before, const ButtonPlaces &after)
{
    auto moved = [](const char *name, const std::optional<QPoint> &a, const std::optional<QPoint> &b) {
        if (!a || !b)
            return QString();
        const QPoint by = *b - *a;
        return QStringLiteral("%1 moved (%2, %3), ").arg(QLatin1String(name)).arg(by.x()).arg(by.y());
    };
    return moved("OK", before.ok, after.ok) + moved("Cancel", before.cancel, after.cancel) +
           QStringLiteral("size %1x%2 -> %3x%4")
               .arg(before.size.width())
               .arg(before.size.height())
               .arg(after.size.width())
               .arg(after.size.height());
}

// Whether after keeps before's places: the size, and each button shown in both.
inline bool same_places(const ButtonPlaces &before, const ButtonPlaces &after)
{
    auto same = [](const std::optional<QPoint> &a, const std::optional<QPoint> &b) { return !a || !b || *a == *b; };
    return before.size == after.size && same(before.ok, after.ok) && same(before.cancel, after.cancel);
}

// Gives w the focus as a click or a Tab would, then sends key to whatever has the focus.
inline bool key_to(QWidget *w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    w->setFocus(Qt::TabFocusReason);
    if (!QTest::qWaitFor([&] { return QApplication::focusWidget() == w || w->isAncestorOf(QApplication::focusWidget()); }))
        return false;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), mods);
    return true;
}

// Picks the item of a combo box whose text is text, by keys from its first item.
inline bool choose_item(QComboBox *combo, const QString &text)
{
    const int at = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at < 0 || !key_to(combo, Qt::Key_Home))
        return false;
    for (int i = 0; i < at; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    return combo->currentIndex() == at;
}

// A click at the middle of w's place, as a pointer makes it.
inline void click(QWidget *w)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

// A named choice a user makes in a dialog.
struct Choice {
    const char *name;
    std::function<bool()> make;
};

// Makes each choice in turn, the dialog shown; empty when OK, Cancel and the dialog's size stayed
// where they were before the first (a button hidden then, where it first showed), else one line
// for each choice that moved them or could not be made.
inline QString moves_over(const QDialog &d, const QDialogButtonBox *box, const QList<Choice> &choices)
{
    ButtonPlaces before = button_places(d, box);
    QString out;
    for (const Choice &c : choices) {
        if (!c.make()) {
            out += QStringLiteral("%1: could not be made\n").arg(QLatin1String(c.name));
            continue;
        }
        const ButtonPlaces after = button_places(d, box);
        if (!same_places(before, after))
            out += QStringLiteral("%1: %2\n").arg(QLatin1String(c.name), moves(before, after));
        before.ok = before.ok ? before.ok : after.ok;
        before.cancel = before.cancel ? before.cancel : after.cancel;
    }
    return out;
}

// The button that answers a dialog: its button box's accepting one, or a default button.
inline QAbstractButton *accept_button(const QDialog &d)
{
    for (QDialogButtonBox *box : d.findChildren<QDialogButtonBox *>())
        for (QAbstractButton *b : box->buttons())
            if (box->buttonRole(b) == QDialogButtonBox::AcceptRole && b->isVisible())
                return b;
    for (QPushButton *b : d.findChildren<QPushButton *>())
        if (b->isVisible() && (b->isDefault() || b->text().remove(QLatin1Char('&')) == QLatin1String("OK")))
            return b;
    return nullptr;
}

// Why a shown dialog would reach past a screen of that size or leave its answering button
// out of reach there; empty when it fits.
inline QString off_the_screen(const QDialog &d, QSize screen)
{
    const QAbstractButton *ok = accept_button(d);
    if (!ok)
        return QStringLiteral("no OK button shows");
    const QRect at(ok->mapTo(&d, QPoint(0, 0)), ok->size());
    QString why;
    if (d.width() > screen.width() || d.height() > screen.height())
        why += QStringLiteral("the dialog is %1x%2 px; ").arg(d.width()).arg(d.height());
    if (!QRect(QPoint(0, 0), d.size().boundedTo(screen)).contains(at))
        why += QStringLiteral("OK stands at %1,%2 %3x%4; ").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
    return why;
}

} // namespace velmora::test
