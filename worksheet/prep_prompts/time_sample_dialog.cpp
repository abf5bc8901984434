/*
 * Fills the form's lists, pre-selects from the grid's selection and hands out codes for the chosen
 * entries. Method and frequency take different routes: agg_method translates the shown text on
 * each call, while a frequency entry carries its code as item data from the moment it is added.
 * The constructor fills the lists, so the getters can be asked at any time after it.
 */
#include "worksheet/prep_prompts/time_sample_dialog.h"

#include "appdefs/vmr_generic_util.h"

namespace velmora {

TimeSampleDialog::TimeSampleDialog(QWidget *parent, const QStringList &date_col_list, const QStringList &numeric_col_list,
                                   const QStringList &selected_col_list, bool visualize_now_checked)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui.buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    ui.date_column_combo->addItems(date_col_list);
    ui.summary_column_combo->addItems(numeric_col_list);
    // The last selected date column and the last selected numeric column win.
    for (const QString &selected : selected_col_list) {
        // With d1, n1 and d2 selected, d1 and d2 being date columns, the date combo ends on d2 and
        // the summary combo on n1.
        for (const QString &name : date_col_list)
            if (name == selected)
                ui.date_column_combo->setCurrentText(name);
        for (const QString &name : numeric_col_list)
            if (name == selected)
                ui.summary_column_combo->setCurrentText(name);
    }
    ui.agg_method_combo->addItems(VMRGenericUtil::get_aggregation_gui_options());
    _populate_resample_rule_combo();
    ui.visualize_now_label->setVisible(visualize_now_checked);
    ui.visualize_now_check->setChecked(visualize_now_checked);
    ui.visualize_now_check->setVisible(visualize_now_checked);
    // Comes after the visibility calls, so the size fits the widgets that are shown.
    adjustSize();
}

QString TimeSampleDialog::agg_method() const
{
    return VMRGenericUtil::aggregation_gui_to_code_text(ui.agg_method_combo->currentText());
}

std::optional<QString> TimeSampleDialog::frequency() const
{
    if (ui.frequency_combo->currentIndex() < 0)
        return std::nullopt;
    return ui.frequency_combo->currentData().toString();
}

void TimeSampleDialog::_populate_resample_rule_combo()
{
    const auto options = VMRGenericUtil::get_time_series_frequency_options();
    const QString default_text = VMRGenericUtil::get_default_time_series_frequency();
    ui.frequency_combo->clear();
    for (const auto &[text, code] : options)
        ui.frequency_combo->addItem(text, code);
    // A default text that the list lacks gives -1, and the first entry, made current by the
    // filling, stays.
    const int index = ui.frequency_combo->findText(default_text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        ui.frequency_combo->setCurrentIndex(index);
}

} // namespace velmora
