#pragma once

#include <QLabel>
#include <QString>

class QPaintEvent;

namespace velmora {

// A one-line label that elides what its width cannot hold; text() stays the whole text.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // What of the text is laid out at most: a message naming a long column is measured and
    // drawn from its start, never whole.
    QString bounded_text() const;
    int natural_width() const;
    bool fits() const { return shown_text() == text(); }
    QString shown_text() const;
    QSize sizeHint() const override;
    // Never wider than nothing: a long message must not hold the window at its width.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace velmora
