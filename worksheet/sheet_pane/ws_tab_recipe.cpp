// The Steps command: the worksheet's steps in the steps dialog; an edited list is replayed
// from the loaded data, a new source for the loading step moves the worksheet onto it, and
// the accepted steps of a spreadsheet round trip are appended.
#include "worksheet/sheet_pane/ws_tab.h"

#include "core/data/conn_conf.h"
#include "core/data/sampling_settings.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/recipe_editor/steps_dialog.h"

#include <QMainWindow>

namespace velmora {

namespace {
// Runs the dialog's modal loop, or the test seam in its place; true when accepted.
bool run_dialog(StepsDialog &dlg, const std::function<bool(StepsDialog &)> &runner)
{
    return runner ? runner(dlg) : dlg.exec() == QDialog::Accepted;
}
} // namespace

void WSTab::on_steps()
{
    if (!_ws_ready_check())
        return;
    StepsDialog dlg(main_frame(), wsm_ptr->ws.step_list,
                    {.on_ok = [this](StepsDialog *d) { _on_recipe_editor_ok(d); }, .tab_id = tab_id});
    run_dialog(dlg, steps_dialog_runner);
}

void WSTab::_on_recipe_editor_ok(StepsDialog *dlg)
{
    if (dlg->load_step_changed) {
        // The new source wins over every other edit: a new tab loads it with the rest.
        std::optional<velmoracore::SamplingSettings> settings = sampling_settings();
        if (dlg->sampling_settings && (!settings || *settings != *dlg->sampling_settings))
            settings = *dlg->sampling_settings;
        const velmoracore::StepList &updated = dlg->updated_step_list;
        const velmoracore::ConnConfPtr new_conf =
            updated.isEmpty() ? nullptr
                              : velmoracore::ConnConfFactory::create_or_get(
                                    updated.first().step_params.value(velmoracore::StepParam::CONN_CONF));
        const velmoracore::StepList following = updated.size() >= 2 ? updated.mid(1) : velmoracore::StepList{};
        _start_reconfigure_worksheet_thread(new_conf, settings, dlg->load_step_new_node, following);
        return;
    }
    if (!dlg->change_made)
        return;
    velmoracore::StepList steps;
    for (const velmoracore::Step &s : dlg->updated_step_list)
        if (!velmoracore::is_load_step(s.step_type))
            steps.append(s);
    wsm_ptr->add_sys_log_success(QStringLiteral("Steps changed, applying new steps again"));
    _run_step_list(steps, false, true);
}

void WSTab::_handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning)
{
    StepsDialog dlg(main_frame(), wsm_ptr->ws.step_list,
                    {.tab_name = tab_name(), .dp_content = dp_content, .dp_error_and_warning = dp_error_and_warning});
    if (run_dialog(dlg, steps_dialog_runner) && dlg.change_made)
        _run_step_list(dlg.updated_step_list, false, false);
}

} // namespace velmora
