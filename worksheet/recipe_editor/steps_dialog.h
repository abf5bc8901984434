#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/base/records_fwd.h"
#include "core/data/step.h"
#include "forms/recipe_editor_form/recipe_editor_form.h"

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class QListWidgetItem;

namespace velmora {

class StepsDialog;

// What the worksheet tab passes besides the parent and its steps.
struct StepsDialogOptions {
    // Called with the dialog after OK (list mode).
    std::function<void(StepsDialog *)> on_ok;
    QString tab_name;
    std::optional<int> tab_id;
    // Non-empty: the data-preparation commands of a spreadsheet round trip (data-prep mode).
    QString dp_content;
    QString dp_error_and_warning;
};

// The steps of one worksheet, on a copy of its own: strike out, edit single steps, give the
// loading step another source; after a spreadsheet round trip, the steps detected from the
// data-preparation commands. The opener replays updated_step_list.
class StepsDialog : public VMRDialog {
    Q_OBJECT
public:
    // Throws the core's error when the data-preparation commands cannot be processed.
    StepsDialog(QWidget *parent, const velmoracore::StepList &original_step_list, StepsDialogOptions options = {});
    ~StepsDialog() override;

    Ui_RecipeEditorForm ui;
    std::function<void(StepsDialog *)> _on_ok;
    velmoracore::StepList updated_step_list;
    // Positions in updated_step_list of the rows struck out, ascending.
    QList<int> removed_step_id_list;
    std::optional<int> parent_tab_id;
    QString dp_content;
    QString dp_errors;
    // What the opener found that no command expresses (an edited workbook's single cells):
    // kept in front of every command report, so it is never lost.
    QString dp_import_notes;
    int selected_step_id = -1;
    bool change_made = false;
    bool load_step_changed = false;
    velmoracore::CloudNodePtr load_step_new_node;
    QString udf_codes;
    velmoracore::SamplingSettingsPtr sampling_settings;

    // The row icon of a step; never fails (steps_icon when nothing better is found).
    QIcon _get_icon(const velmoracore::Step &step);
    // Shows udf_codes read-only over the formula editor.
    void _on_display_udf_code();

    // Copies of the steps that share nothing with the originals (connection objects cloned).
    static velmoracore::StepList copy_steps(const velmoracore::StepList &steps);

private:
    friend struct StepsDialogProbe;

    void _update_new_steps();
    void _on_ok_clicked();
    void _enable_disable_edit_button();
    void _on_steps_list_current_item_changed(QListWidgetItem *current, QListWidgetItem *previous);
    static QString _get_snippet_params_as_code(const velmoracore::Step &step);
    static QVariant _get_updated_snippet_params_dict(const QVariant &snippet_params_dict, const QString &new_statement);
    void _on_view_edit();
    static QString _get_step_text(const velmoracore::StepList &step_list, int step_id);
    void _display_steps();
    void _on_remove_step();
    void _on_remove_all_steps();
    void _on_edit_dp();
    void _update_steps_from_dp();
    void _on_show_dp_errors();

    void _change_load_step_source();
    void _edit_step_text(velmoracore::StepType type);
    // The row to refresh after an edit: the row of selected_step_id.
    QListWidgetItem *_edited_row() const;
};

} // namespace velmora
