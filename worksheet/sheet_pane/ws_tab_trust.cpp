/*
 * Asks the user before a worksheet's code steps run. Both entry points end in _confirm_untrusted,
 * which returns true when there is nothing to ask or the user says Yes, and false otherwise, so a
 * caller must not run the steps on false. The question is worded from the kinds of code in the
 * step list and from where the code came.
 */
#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

namespace {

// The question names what the steps run: Python code, database queries, or both.
QString untrusted_question(const velmoracore::StepList &steps, const QString &origin)
{
    bool python = false;
    bool queries = false;
    for (const auto &step : steps) {
        if (!step.carries_code())
            continue;
        // A code step whose query text is empty or only whitespace counts as Python.
        if (step.carried_query().trimmed().isEmpty())
            python = true;
        else
            queries = true;
    }
    if (queries && python)
        return QStringLiteral("This worksheet runs Python code and database queries that %1. Run them?").arg(origin);
    if (queries)
        return QStringLiteral("This worksheet runs database queries that %1. Run them?").arg(origin);
    return QStringLiteral("This worksheet runs Python code that %1. Run it?").arg(origin);
}

} // namespace

bool WSTab::_confirm_untrusted(velmoracore::Worksheet &ws, const velmoracore::StepList &step_list)
{
    if (ws.code_trusted)
        return true;
    // A list without code steps passes with no question and leaves the worksheet's trust state as
    // it was.
    const QStringList names = velmoracore::Worksheet::code_step_names(step_list);
    if (names.isEmpty())
        return true;
    const QString origin = ws.untrusted_code_origin == velmoracore::Worksheet::CodeOrigin::CLOUD_WORKER
                               ? QStringLiteral("its Cloud Worker sent")
                               : QStringLiteral("came with its file");
    const auto reply = alerts->question(untrusted_question(step_list, origin),
                                        {.details = names.join(QLatin1Char('\n')),
                                         .buttons = QMessageBox::Yes | QMessageBox::No,
                                         .default_button = QMessageBox::No});
    // Any reply but Yes refuses. The refusal is not stored here, so the next call asks again.
    if (reply != QMessageBox::Yes)
        return false;
    ws.trust_code();
    return true;
}

// Code that came with a worksheet file runs only once the user says so.
bool WSTab::_confirm_untrusted_code()
{
    velmoracore::Worksheet &ws = wsm_ptr->ws;
    if (ws.code_trusted)
        return true;
    // Non-empty initial_steps take precedence over the worksheet's own steps. Only this replay
    // list decides whether a question is due.
    const velmoracore::StepList replay =
        initial_steps && !initial_steps->isEmpty() ? *initial_steps : ws.steps_without_load_step();
    bool carries_code = false;
    for (const auto &step : replay)
        carries_code = carries_code || step.carries_code();
    if (!carries_code)
        return true;
    // The question lists every code step of the file, its loading query too.
    return _confirm_untrusted(ws, initial_steps && !initial_steps->isEmpty() ? *initial_steps : ws.step_list);
}

bool WSTab::_confirm_untrusted_steps(const velmoracore::StepList &step_list)
{
    return _confirm_untrusted(wsm_ptr->ws, step_list);
}

} // namespace velmora
