#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/sampling_settings.h"

#include <memory>

class QToolButton;
class Ui_AdvancedSamplingSettingsDialogBase;

namespace velmora {

// The modal advanced sampling dialog: the source's total rows and size, the application's
// technique, percentage and rows, the Cloud Worker's rows, the engine and "Run steps only
// on cloud". Every edit goes to the record it was given at once; the opener takes the record
// back through selected_sampling_settings() after OK.
class AdvancedSettingsDialog : public VMRDialog {
    Q_OBJECT
public:
    AdvancedSettingsDialog(QWidget *parent, std::shared_ptr<velmoracore::SamplingSettings> sampling_settings);
    ~AdvancedSettingsDialog() override;

    // Stores the check box in the record and returns the record itself.
    std::shared_ptr<velmoracore::SamplingSettings> selected_sampling_settings();

    std::unique_ptr<Ui_AdvancedSamplingSettingsDialogBase> ui;

    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_engine();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_sample_size_node();
    void _apply_data_to_percentage_spin_box();
    void _apply_data_to_total_rows_label();
    void _apply_data_to_file_size();
    void _set_read_percentage_app_spin_box(int percentage);

    velmoracore::VMREng _get_selected_engine() const;
    QString _get_selected_sampling_technique() const;
    // The typed row counts, or 0 after emptying a control that holds no count.
    std::int64_t _get_selected_sample_size_app();
    std::int64_t _get_selected_sample_size_node();

    void _on_engine_changed();
    void _on_read_percentage_value_changed();
    void _on_read_rows_app_line_edit_value_changed();
    void _on_read_rows_node_combo_value_changed();
    void _on_sampling_technique_changed();
    void _on_help_button(QToolButton *btn_clicked);

private:
    void _create_ui();
    void _create_event_handlers();

    std::shared_ptr<velmoracore::SamplingSettings> _sampling_settings;
};

} // namespace velmora
