#pragma once

#include <QLayout>
#include <QList>

namespace velmora {

// A row of two parts: the first item at the left, the second at the right end. When the
// two do not fit side by side at their preferred widths, the second moves below the first,
// still at the right end, so the row asks its window for no more width than the wider part
// needs. A hidden part takes no room.
class WrapRowLayout : public QLayout {
public:
    WrapRowLayout() = default;
    ~WrapRowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;

    // True when the given width puts the parts side by side.
    bool fits_side_by_side(int width) const;

private:
    QLayoutItem *shown(int index) const;
    int gap() const;
    // Places the parts in rect when apply is set; returns the height they take.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
};

} // namespace velmora
