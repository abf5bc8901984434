#pragma once

#include <QObject>
#include <QStatusBar>
#include <QString>

namespace velmora::test {

// Keeps one text of a status bar on display, in place of its time-out, until something clears
// or replaces it: a test then sees whether the text's own task ended it, on a machine of any
// speed.
class HeldStatusLine {
public:
    HeldStatusLine(QStatusBar *bar, const QString &text)
    {
        m_conn = QObject::connect(bar, &QStatusBar::messageChanged, bar, [this, bar, text](const QString &shown) {
            if (shown != text || m_holding)
                return;
            m_holding = true;
            // No time-out: Qt drops the one the text was shown with.
            bar->QStatusBar::showMessage(text, 0);
            m_holding = false;
            ++times_shown;
        });
    }
    ~HeldStatusLine() { QObject::disconnect(m_conn); }
    HeldStatusLine(const HeldStatusLine &) = delete;
    HeldStatusLine &operator=(const HeldStatusLine &) = delete;

    int times_shown = 0;

private:
    QMetaObject::Connection m_conn;
    bool m_holding = false;
};

} // namespace velmora::test
