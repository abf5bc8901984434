#include "modeling/modeling_prompts/group_by_dialog.h"

#include "appdefs/vmr_generic_util.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmora {

namespace {

// A box chose nothing while its placeholder (item 0) is current.
bool chosen(const QComboBox *c)
{
    return c->currentIndex() > 0;
}

} // namespace

GroupByDialog::GroupByDialog(QWidget *parent, const QStringList &all, const QStringList &numeric)
    : VMRDialog(parent), arr_all_columns(all), arr_numeric_columns(numeric)
{
    setObjectName(QStringLiteral("AggregationForm"));
    setWindowTitle(QStringLiteral("Group By & Summarize"));
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    auto *groups = new QGroupBox(QStringLiteral("Group By"), this);
    m_groups = new QGridLayout(groups);
    auto *summaries = new QGroupBox(QStringLiteral("Summarize"), this);
    m_summaries = new QGridLayout(summaries);
    row->addWidget(groups);
    row->addWidget(summaries);
    layout->addLayout(row);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    _add_group_by_row();
    _add_summary_row();
}

void GroupByDialog::_add_group_by_row()
{
    auto *combo = new QComboBox(this);
    combo->addItem(group_by_combos.isEmpty() ? QStringLiteral("Select") : QStringLiteral("Select (optional)"));
    combo->addItems(arr_all_columns);
    m_groups->addWidget(combo, int(group_by_combos.size()), 0);
    group_by_combos << combo;
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo]() {
        if (combo == group_by_combos.last() && chosen(combo))
            _add_group_by_row();
    });
}

void GroupByDialog::_add_summary_row()
{
    auto *col = new QComboBox(this);
    col->addItem(summary_rows.isEmpty() ? QStringLiteral("Select") : QStringLiteral("Select (optional)"));
    col->addItems(arr_numeric_columns);
    auto *method = new QComboBox(this);
    method->addItems(VMRGenericUtil::get_aggregation_gui_options());
    const int r = int(summary_rows.size());
    m_summaries->addWidget(col, r, 0);
    m_summaries->addWidget(method, r, 1);
    summary_rows.append(qMakePair(col, method));
    connect(col, &QComboBox::currentIndexChanged, this, [this, col]() {
        if (col == summary_rows.last().first && chosen(col))
            _add_summary_row();
    });
}

std::pair<QStringList, velmoracore::StepTableEntries> GroupByDialog::get_dialog_output() const
{
    QStringList group_by;
    for (const QComboBox *c : group_by_combos)
        if (chosen(c))
            group_by << c->currentText();
    velmoracore::StepTableEntries agg;
    for (const auto &[col, method] : summary_rows) {
        if (!chosen(col))
            continue;
        const QString code = VMRGenericUtil::aggregation_gui_to_code_text(method->currentText());
        bool found = false;
        for (auto &entry : agg)
            if (entry.first == col->currentText()) {
                QVariantList codes = entry.second.toList();
                codes << code;
                entry.second = codes;
                found = true;
            }
        if (!found)
            agg.append({col->currentText(), QVariantList{code}});
    }
    return {group_by, agg};
}

} // namespace velmora
