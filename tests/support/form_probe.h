#pragma once

// Small readers for form tests: the keyboard focus chain and size policies by name.
#include <QSizePolicy>
#include <QStringList>
#include <QWidget>

namespace velmora::test {

// Object names of the widgets that take keyboard focus, in the order Tab visits them,
// starting after the top widget.
inline QStringList focus_chain(QWidget *top)
{
    QStringList names;
    for (QWidget *w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus && !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            names << w->objectName();
    return names;
}

inline bool has_policy(const QWidget *w, QSizePolicy::Policy h, QSizePolicy::Policy v)
{
    const QSizePolicy p = w->sizePolicy();
    return p.horizontalPolicy() == h && p.verticalPolicy() == v && p.horizontalStretch() == 0 && p.verticalStretch() == 0;
}

} // namespace velmora::test
