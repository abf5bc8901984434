/*
 * Turns the main window's commands into calls on the tab hub or on the application's signals, and
 * runs the queue through which files are opened. Paths from the open dialog, the command line and
 * the platform's open requests meet in one queue, which is worked through one path at a time. A
 * path with the application's own file type is first read on a background task and may end in a
 * question to the user, so the queue pauses until that answer arrives through a callback. A
 * failure is reported and drops what is left of the same batch.
 */
#include "app/main_frame/main_win.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/save_mode.h"
#include "app/job_coordination/thread_manager.h"
#include "app/pane_hub/tab_manager.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "modeling/pipeline_rollout/deploy_with_dialog.h"
#include "worksheet/prep_prompts/about_dialog.h"

#include "core/base/core_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <exception>

namespace velmora {

void MainWin::_on_copy() { pane_hub->on_copy(); }
void MainWin::_on_paste() { pane_hub->on_paste(); }
void MainWin::_on_save() { pane_hub->on_save(SaveMode::SAVE); }
void MainWin::_on_save_as() { pane_hub->on_save(SaveMode::SAVE_AS); }
void MainWin::_on_export_data() { pane_hub->on_save(SaveMode::EXPORT_DATA); }
void MainWin::_on_apply_steps() { pane_hub->on_save(SaveMode::APPLY_STEPS); }
void MainWin::_on_close() { pane_hub->on_close_tab(); }
void MainWin::_on_explore2() { pane_hub->on_explore2(); }
void MainWin::_on_cloud() { pane_hub->on_cloud(); }

void MainWin::_on_rename()
{
    Tab *tab = pane_hub->get_current_tab();
    if (!tab)
        return;
    // The id is taken before the modal prompt, whose event loop can run other work, so the tab
    // pointer is not used once the prompt returns.
    const int tab_id = tab->tab_id;
    bool ok = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Rename Tab"), QString(), QLineEdit::Normal,
                                               tab->tab_name(), &ok);
    // Only a cancelled prompt is ignored; accepting an empty field still sends an empty name on.
    if (ok)
        runtime_snapshot().signals->on_rename_tab(tab_id, text);
}

void MainWin::_on_settings() { runtime_snapshot().signals->on_settings(); }

void MainWin::_on_help()
{
    if (preferences_store().preview__view_preview_features()) {
        DeployWithDialog deploy(this);
        deploy.start();
        return;
    }
    runtime_snapshot().signals->on_open_help(preferences_store().help__development_mode());
}

void MainWin::_on_tutorial()
{
    runtime_snapshot().signals->on_open_tutorial(preferences_store().help__development_mode());
}

void MainWin::_on_about()
{
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWin::_dev_open()
{
    // On Linux with home /home/u this gives /home/u/velmora/samples/boston.csv; without that file
    // the command silently does nothing.
    const QString path = QDir::homePath() + QDir::separator() + QStringLiteral("velmora") + QDir::separator() +
                         QStringLiteral("samples") + QDir::separator() + QStringLiteral("boston.csv");
    if (!QFileInfo::exists(path))
        return;
    auto conn_conf = std::make_shared<velmoracore::LocalFileConnConf>(path);
    auto tab = pane_hub->create_sheet_pane(conn_conf, QStringLiteral("boston"));
    if (!tab)
        return;
    tab->open();
    pane_hub->add_tab(tab);
}

// Opening files.

void MainWin::_on_open()
{
    QStringList paths;
    try {
        const QString filter = QStringLiteral("Data and Velmora AI files (*.csv *") + velmoracore::CoreDef::APP_FILE_TYPE +
                               QStringLiteral(" *.xlsx *.json)");
        paths = open_files_dialog()(this, QStringLiteral("Open File"), runtime_snapshot().last_used_folder, filter);
    } catch (...) {
        // Covers the file picker only. Failures of the files themselves are reported from the
        // queue, one by one, and do not reach this handler.
        std::throw_with_nested(velmoracore::IOError(QStringLiteral("Couldn't open file")));
    }
    _open_files(paths, true);
}

void MainWin::_open_files(const QStringList &paths, bool from_open_command)
{
    // One number per call ties together the paths chosen at once, so that a failure can drop its
    // own companions and leave other calls' paths alone.
    const quint64 batch = ++m_open_batch;
    for (const QString &path : paths)
        m_open_queue.append({path, batch, from_open_command});
    // Returns at once if an earlier path is still waiting for its answer; that answer's callback
    // then works through the paths added here.
    _open_next();
}

// Loops over paths that open directly and stops at one that has to be read first. The callback
// restarts it, so paths keep their queue order even though the reads are asynchronous.
void MainWin::_open_next()
{
    while (!m_open_waiting && !m_open_queue.isEmpty()) {
        const OpenRequest request = m_open_queue.takeFirst();
        try {
            if (!request.path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE)) {
                runtime_snapshot().signals->on_open_sheet_pane(request.path);
                continue;
            }
            // Set before the call because the callback clears it; set afterwards, an answer given
            // during the call would leave the queue stuck.
            m_open_waiting = true;
            // The request is captured by value: the callback normally runs after this loop
            // iteration and its local are gone.
            _handle_auto_config(request.path, [this, request](bool handled, std::exception_ptr error) {
                m_open_waiting = false;
                // Not handled and no error means a plain open is still due. Handled covers both
                // the settings dialog and the user's No, and neither opens a sheet.
                if (!error && !handled) {
                    try {
                        runtime_snapshot().signals->on_open_sheet_pane(request.path);
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                if (error)
                    _open_failed(request, error);
                _open_next();
            });
        } catch (...) {
            // The read did not start: nothing will answer for this path.
            m_open_waiting = false;
            _open_failed(request, std::current_exception());
        }
    }
}

void MainWin::_open_failed(const OpenRequest &request, std::exception_ptr error)
{
    // With batch 4 holding a, b, c and batch 5 holding d, a failure of b removes c and keeps d,
    // which opens next.
    m_open_queue.removeIf([&](const OpenRequest &r) { return r.batch == request.batch; });
    try {
        try {
            // Rethrown so that the error is the one in flight, which throw_with_nested needs in
            // order to keep it as the cause inside the new message.
            std::rethrow_exception(error);
        } catch (...) {
            if (!request.from_open_command)
                throw;
            std::throw_with_nested(velmoracore::IOError(QStringLiteral("Couldn't open file")));
        }
    } catch (...) {
        velmoracore::report_uncaught_ui_error(std::current_exception());
    }
}

void MainWin::_handle_auto_config(const QString &file_path, AutoConfigDone done)
{
    if (!file_path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE)) {
        done(false, nullptr);
        return;
    }
    // Reads just the kind at first. A zip goes back as not handled and opens as a sheet, anything
    // else leads to the question, and the text is read only after a Yes.
    _read_config_file(file_path, ConfigFileReadThread::Part::KIND,
                      [this, file_path, done](const ConfigFileReadThread::Result &result, std::exception_ptr error) {
                          if (error)
                              done(false, error);
                          else if (result.is_zip)
                              done(false, nullptr);
                          else
                              _ask_auto_config(file_path, done);
                      });
}

void MainWin::_ask_auto_config(const QString &file_path, const AutoConfigDone &done)
{
    const QPointer<MainWin> self(this);
    std::optional<QMessageBox::StandardButton> answer;
    try {
        MsgBox alerts(this);
        answer = alerts.question(
            QStringLiteral("The file you are about to open contains some configuration, which can help you setup "
                           "quicker.\n\nWould you like to open app settings to view this configuration?"),
            {.title = QStringLiteral("Add configuration?"),
             .buttons = alerts.Yes | alerts.No,
             .default_button = alerts.Yes});
    } catch (...) {
        // The callback uses this window, so it is called only while the window still exists.
        if (self)
            done(true, std::current_exception());
        return;
    }
    // The window may have gone while the box was up.
    if (!self)
        return;
    // An empty answer also compares unequal to Yes, so it counts as No.
    if (answer != QMessageBox::Yes) {
        done(true, nullptr);
        return;
    }
    _read_config_file(file_path, ConfigFileReadThread::Part::TEXT,
                      [done](const ConfigFileReadThread::Result &result, std::exception_ptr error) {
                          if (!error) {
                              try {
                                  // The text may hold secrets: it goes to the settings dialog only, never to a log.
                                  runtime_snapshot().signals->on_settings(result.text);
                              } catch (...) {
                                  error = std::current_exception();
                              }
                          }
                          done(true, error);
                      });
}

// Runs the read on a task and hands back a result or an error on a later turn of the event loop.
// The error must be checked first, since on failure the result is just a default one.
void MainWin::_read_config_file(const QString &file_path, ConfigFileReadThread::Part part, OnConfigRead on_read)
{
    auto *task = new ConfigFileReadThread(this, file_path, part, config_file_read);
    try {
        thread_manager->start_thread(task, [this, on_read = std::move(on_read)](VMRThread *finished) {
            auto *t = static_cast<ConfigFileReadThread *>(finished);
            std::exception_ptr error = t->error;
            // Error and result are taken out before the payload is purged and the task is
            // scheduled for deletion.
            const std::optional<ConfigFileReadThread::Result> result = std::move(t->result);
            t->purge_payload();
            t->deleteLater();
            // A task the system gave no thread ends without either; its result says why.
            if (!error && !result)
                error = std::make_exception_ptr(velmoracore::IOError(
                    QStringLiteral("Could not read ") + t->file_path + QStringLiteral(": ") +
                    (t->op_result.msgs.isEmpty() ? QStringLiteral("the read did not run") : t->op_result.msgs.join(u' '))));
            // Past the completion handler: the question and the settings dialog are modal, and
            // no other task's completion waits in their loops. Gone with the window.
            QTimer::singleShot(0, this, [on_read, result, error] {
                on_read(result.value_or(ConfigFileReadThread::Result{}), error);
            });
        });
    } catch (...) {
        // A task that failed to start never reaches the completion handler that would delete it,
        // so it is freed here.
        delete task;
        throw;
    }
}

QStringList MainWin::_command_line() const
{
    return command_line_override ? *command_line_override : QCoreApplication::arguments();
}

void MainWin::_open_initial_files_startup_blocking()
{
    const QStringList args = _command_line();
    QStringList paths;
    // Starts at 1 because argument 0 is the program itself.
    for (qsizetype i = 1; i < args.size(); ++i)
        if (_initial_file_wanted(args.at(i)))
            paths << args.at(i);
    for (const QString &request : *qt_open_file_requests) {
        // A file named both ways is queued once, from the arguments.
        if (args.contains(request))
            continue;
        if (_initial_file_wanted(request))
            paths << request;
    }
    _open_files(paths, false);
}

void MainWin::_open_initial_file(const QString &file_path)
{
    if (_initial_file_wanted(file_path))
        _open_files({file_path}, false);
}

bool MainWin::_initial_file_wanted(const QString &file_path) const
{
    static const QStringList skipped_extensions = {QStringLiteral(".py"), QStringLiteral(".app"), QStringLiteral(".so"),
                                                   QStringLiteral(".dll"), QStringLiteral(".exe")};
    const QString name = QFileInfo(file_path).fileName();
    // For setup.py the dot is at 5 and the extension is .py, so it is skipped. A leading dot (.py
    // as the whole name) or a trailing one counts as no extension, and the comparison is
    // case-sensitive, so SETUP.PY passes.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1 && skipped_extensions.contains(name.mid(dot)))
        return false;
    if (file_path.endsWith(QLatin1String("start_app")))
        return false;
    return QFileInfo::exists(file_path);
}

bool MainWin::_has_initial_files_requested() const
{
    const QStringList args = _command_line();
    // Counts what was asked for, before filtering: it can be true when every path is then turned
    // down.
    return args.size() > 1 || !qt_open_file_requests->isEmpty();
}

} // namespace velmora
