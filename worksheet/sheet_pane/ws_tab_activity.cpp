/*
 * Reacts to worksheet changes and runs the tab's activity pane and log export. A change or a new
 * comment passes through ws_changed(), which may save, then renews the tab title and the pane. The
 * pane is refreshed in one place, which does nothing while it is hidden.
 */
#include "worksheet/sheet_pane/ws_tab.h"
#include "core/base/atomic_file.h"

#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QSplitter>

namespace velmora {

// Change tracking (the auto-save file itself: ws_tab_save.cpp).

void WSTab::ws_changed(bool auto_save)
{
    // Only the save depends on the flag; the title and pane are renewed either way.
    if (auto_save)
        _auto_save_ws();
    _reset_tab_name_with_edited_info();
    // Passes VIEW_ALL whichever filter the pane was last opened with.
    _refresh_activity_pane(ColabTask::VIEW_ALL);
}

// The activity pane.

void WSTab::_on_comment_entry()
{
    ws_changed();
}

void WSTab::on_activity(ColabTask task, bool force_to_visible)
{
    QWidget *pane = ui->right_section_widget;
    // Kept from before the change, because the sizing below must tell a newly shown pane from one
    // already open.
    const bool was_visible = pane->isVisible();
    if (force_to_visible)
        pane->setVisible(true);
    else
        pane->setVisible(!was_visible);
    // A pane shown anew takes a third of the page, so the grid stays in view.
    if (!was_visible && pane->isVisible() && ui->splitter) {
        // For a width of 1000, integer division gives the pane 333 and the grid 667, so the
        // rounding remainder goes to the grid.
        const int total = ui->splitter->width();
        ui->splitter->setSizes({total - total / 3, total / 3});
    }
    // Also reached after the pane was toggled off; the refresh then returns at its visibility
    // test.
    _refresh_activity_pane(task);
}

void WSTab::_refresh_activity_pane(std::optional<ColabTask> task)
{
    if (!ui->right_section_widget->isVisible())
        return;
    ui->colab_widget->initialize(wsm_ptr.get(), task);
}

void WSTab::_start_activity_task(ColabTask task)
{
    on_activity(task, true);
}

// The activity log.

void WSTab::on_activity_log()
{
    const QString plain = wsm_ptr->ws.get_activity_text(false);
    std::optional<QStringList> paths;
    {
        // The inner scope destroys the dialog before a file chooser opens.
        ActivityLogDialog dialog(main_frame(), plain);
        const bool accepted = dialog.exec() == QDialog::Accepted;
        if (!accepted || !dialog.save_clicked)
            return;
    }
    // A chooser set on the tab replaces the Qt dialog.
    if (activity_log_file_chooser) {
        paths = activity_log_file_chooser();
    } else {
        QFileDialog file_dialog;
        file_dialog.setAcceptMode(QFileDialog::AcceptSave);
        file_dialog.setNameFilters({QStringLiteral("Text File (*.txt)"), QStringLiteral("Markdown (*.md)")});
        file_dialog.selectNameFilter(QStringLiteral("Text File (*.txt)"));
        if (file_dialog.exec() == QDialog::Accepted)
            paths = file_dialog.selectedFiles();
    }
    // Unset paths mean the user cancelled.
    if (!paths)
        return;
    for (const QString &path : *paths) {
        const QString name = QFileInfo(path).fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Takes the ending with its dot: "log.md" gives ".md", while ".md" and "log." give none.
        // Just an exact ".md" selects the Markdown form; other names get plain text.
        const QString file_type = (dot > 0 && dot < name.size() - 1) ? name.mid(dot) : QString();
        const QString text = wsm_ptr->ws.get_activity_text(file_type == QLatin1String(".md"));
        // Written whole or not at all: a failure leaves an existing file as it was.
        velmoracore::write_file_atomically(path, text.toUtf8());
        notifier().show_status_bar(QStringLiteral("Saved activity log to ") + path);
    }
}

} // namespace velmora
