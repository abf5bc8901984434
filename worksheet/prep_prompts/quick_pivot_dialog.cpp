#include "worksheet/prep_prompts/quick_pivot_dialog.h"

#include "app/glyph_library/icon_manager.h"

namespace velmora {

namespace {

// Item 0 is the placeholder; a name that no later item has leaves it current.
void pre_select(QComboBox *combo, const QString &name)
{
    for (int i = 1; i < combo->count(); ++i)
        if (combo->itemText(i) == name) {
            combo->setCurrentIndex(i);
            return;
        }
}

} // namespace

QuickPivotDialog::QuickPivotDialog(QWidget *parent, const QStringList &all, const QStringList &numeric,
                                   const QStringList &selected)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().quick_pivot_icon());
    const qsizetype n = selected.size();
    // Level k (1 to 5) takes s_k when more than k names are selected (level 1: one is enough);
    // the column labels take s6 when more than 6 are; the last selected is the summary column.
    QComboBox *const levels[] = {ui.groupByL1ComboBox, ui.groupByL2ComboBox, ui.groupByL3ComboBox,
                                 ui.groupByL4ComboBox, ui.groupByL5ComboBox, ui.columnLabelComboBox};
    for (int k = 0; k < 6; ++k) {
        levels[k]->addItems(all);
        const bool chosen = k == 0 ? n >= 1 : n > k + 1;
        if (chosen)
            pre_select(levels[k], selected.at(k));
    }
    ui.summaryColumnComboBox->addItems(numeric);
    if (n >= 2 && numeric.contains(selected.last()))
        pre_select(ui.summaryColumnComboBox, selected.last());
}

} // namespace velmora
