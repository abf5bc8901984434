#include "worksheet/sheet_pane/ws_tab.h"

#include "app/alerts/msg_box.h"
#include "core/data/worksheet_manager.h"

namespace velmora {

// Code that came with a worksheet file runs only once the user says so.
bool WSTab::_confirm_untrusted_code()
{
    velmoracore::Worksheet &ws = wsm_ptr->ws;
    if (ws.code_trusted)
        return true;
    const velmoracore::StepList replay =
        initial_steps && !initial_steps->isEmpty() ? *initial_steps : ws.steps_without_load_step();
    bool carries_code = false;
    for (const auto &step : replay)
        carries_code = carries_code || step.carries_code();
    if (!carries_code)
        return true;
    const auto reply = alerts->question(QStringLiteral("This worksheet runs Python code that came with its file. Run it?"),
                                        {.details = ws.code_step_names().join(QLatin1Char('\n')),
                                         .buttons = QMessageBox::Yes | QMessageBox::No,
                                         .default_button = QMessageBox::No});
    if (reply != QMessageBox::Yes)
        return false;
    ws.trust_code();
    return true;
}

bool WSTab::_confirm_untrusted_steps(const velmoracore::StepList &step_list)
{
    velmoracore::Worksheet &ws = wsm_ptr->ws;
    if (ws.code_trusted)
        return true;
    QStringList names;
    for (qsizetype i = 0; i < step_list.size(); ++i)
        if (step_list[i].carries_code())
            names << QStringLiteral("Step %1: %2").arg(i + 1).arg(step_list[i].get_friendly_name());
    if (names.isEmpty())
        return true;
    const QString origin = ws.untrusted_code_origin == velmoracore::Worksheet::CodeOrigin::CLOUD_WORKER
                               ? QStringLiteral("its Cloud Worker sent")
                               : QStringLiteral("came with its file");
    const auto reply = alerts->question(QStringLiteral("This worksheet runs Python code that %1. Run it?").arg(origin),
                                        {.details = names.join(QLatin1Char('\n')),
                                         .buttons = QMessageBox::Yes | QMessageBox::No,
                                         .default_button = QMessageBox::No});
    if (reply != QMessageBox::Yes)
        return false;
    ws.trust_code();
    return true;
}

} // namespace velmora
