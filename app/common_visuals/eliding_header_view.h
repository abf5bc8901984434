#pragma once

#include <QHeaderView>

class QAbstractItemView;

namespace velmora {

// Column headers whose name is wider than the section end in "…" rather than being cut
// without a sign: Qt's header style draws the label from a plain copy of its option, which
// drops the elide mode.
class ElidingHeaderView : public QHeaderView {
public:
    explicit ElidingHeaderView(QWidget *parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

    // Gives a table or tree view such a header, keeping the old header's settings.
    static void install(QAbstractItemView *view);

protected:
    void initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const override;
    // A section holding a label longer than a header shows is sized from the start it shows:
    // the style measures the whole label it is given, and the header's size hint measures its
    // sections again as its view lays out (a tab of another kind opening beside it, a resize).
    QSize sectionSizeFromContents(int logicalIndex) const override;
};

} // namespace velmora
