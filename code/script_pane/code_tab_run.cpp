// The code tab's test, apply, cancel and snippet operations.

#include "code/script_pane/code_tab.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "code/script_pane/code_tab_util.h"
#include "code/script_pane/gpt_thread.h"
#include "code/script_pane/test_code_thread.h"
#include "core/base/atomic_file.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/step.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane/ws_tab.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMainWindow>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <map>

namespace velmora {

using velmoracore::OPResult;

// --- helpers

QString local_time_text()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    QString text = QString::fromLatin1(buf);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros != 0)
        text += QStringLiteral(".%1").arg(qint64(micros), 6, 10, QLatin1Char('0'));
    return text;
}

void release_task(VMRThread *task)
{
    task->final_on_finished = nullptr;
    // A QThread destroyed while it runs aborts the process: delete it once it has left run().
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    if (task->isFinished())
        task->deleteLater();
}

namespace {

QString error_text(const std::exception_ptr &e)
{
    try {
        std::rethrow_exception(e);
    } catch (const velmoracore::VMRError &err) {
        return err.message();
    } catch (const std::exception &err) {
        return QString::fromUtf8(err.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// One hold a worksheet, shared by its code tabs: the state it had when the first took it.
struct ParentHold {
    int count = 0;
    TabState saved = TabState::READY;
};

std::map<std::weak_ptr<Tab>, ParentHold, std::owner_less<std::weak_ptr<Tab>>> &parent_holds()
{
    static std::map<std::weak_ptr<Tab>, ParentHold, std::owner_less<std::weak_ptr<Tab>>> holds;
    return holds;
}

// What the window says of a test stopped by Cancel or by its tab's close: before its end
// (ended false), then with what the run or its Cloud Worker said. A test changes no step.
QString stopped_test_text(const TestCodeThread &test, bool is_sql, const QString &how, bool ended)
{
    const QString what = QStringLiteral("Testing ") + (is_sql ? QStringLiteral("SQL") : QStringLiteral("code"));
    const QString kept = QStringLiteral("the worksheet keeps its steps as they were");
    // What is kept first: a long word of the Cloud Worker's is elided on the status line.
    if (!ended)
        return QStringLiteral("%1 was stopped %2: %3").arg(what, how, kept);
    if (test.success())
        return QStringLiteral("%1 had ended when it was stopped %2: %3; its result is not shown").arg(what, how, kept);
    const QString said = TextBounds::shown(test.op_result.msg.value_or(QString()));
    return QStringLiteral("%1 was stopped %2: %3; %4")
        .arg(what, how, kept, said.isEmpty() ? QStringLiteral("nothing of it was kept") : said);
}

} // namespace

void CodeTab::_lock_parent(bool lock)
{
    if (lock == m_holds_parent)
        return;
    m_holds_parent = lock;
    auto &holds = parent_holds();
    auto parent = parent_sheet_pane_ref.lock();
    auto *ws = dynamic_cast<WSTab *>(parent.get());
    ParentHold &hold = holds[parent_sheet_pane_ref];
    if (lock) {
        if (hold.count++ == 0) {
            hold.saved = ws ? ws->state() : TabState::READY;
            if (ws)
                ws->set_ready(false);
        }
        return;
    }
    if (--hold.count > 0)
        return;
    const TabState saved = hold.saved;
    holds.erase(parent_sheet_pane_ref);
    if (!ws || saved == TabState::PROCESSING)
        return;
    ws->set_ready(saved == TabState::READY);
    if (saved != TabState::READY)
        ws->set_state(saved);
}

void CodeTab::_set_yourself_and_parent_enabled(bool enabled)
{
    _lock_parent(!enabled);
    code_result_table_view->setEnabled(enabled);
    set_actions_enabled(enabled, QStringList{ACTION_CANCEL});
    test_code_button->setEnabled(enabled);
    apply_code_button->setEnabled(enabled);
    // The language of a running request stays the one its answer is for.
    gpt_engine_combo->setEnabled(enabled);
}

void CodeTab::_start_task(VMRThread *task, std::function<void(VMRThread *)> on_finished)
{
    m_running_task = task;
    thread_manager->start_thread(task, [this, on_finished = std::move(on_finished)](VMRThread *t) {
        release_task(t);
        m_running_task = nullptr;
        if (m_close_after_task) {
            // Cancelled: give the worksheet back, then close; the outcome is not shown, but the
            // console says what became of the test, for when the close is answered No.
            if (auto *test = qobject_cast<TestCodeThread *>(t)) {
                const QString what = _is_sql ? QStringLiteral("SQL") : QStringLiteral("code");
                // Said as it happened: whether the tab then closes is the close question's to decide.
                add_to_console_text(test->success()
                                        ? QStringLiteral("Testing ") + what + QStringLiteral(" had ended at ") + local_time_text() +
                                              QStringLiteral(" when Cancel came: its result is not shown.")
                                        : QStringLiteral("Testing ") + what + QStringLiteral(" was stopped by Cancel at ") +
                                              local_time_text() + QStringLiteral("."));
                // The console may go with the tab: the window's status line says it too.
                notifier().show_status_bar_notice(stopped_test_text(*test, _is_sql, QStringLiteral("by Cancel"), true));
            }
            _set_yourself_and_parent_enabled(true);
            QTimer::singleShot(0, context(), [this]() { _close_self(); });
            return;
        }
        on_finished(t);
    });
}

void CodeTab::_close_self()
{
    m_close_after_task = false;
    signals().on_display_tab(tab_id);
    signals().on_close_current_tab();
}

void CodeTab::_release_running_task()
{
    VMRThread *task = m_running_task.data();
    m_running_task = nullptr;
    if (!task)
        return;
    // No completion will free it now: it goes once it has stopped, with what it holds. The
    // window says that it was stopped, and once it ends what it (or its Cloud Worker) said.
    if (auto *test = qobject_cast<TestCodeThread *>(task)) {
        test->stop_asked = true;
        if (!test->isFinished()) {
            const QString closed = QStringLiteral("as its tab was closed");
            notifier().show_status_bar_notice(stopped_test_text(*test, _is_sql, closed, false));
            // Queued to the UI thread ahead of the task's deletion, which release_task connects after.
            QObject::connect(test, &QThread::finished, test, [test, is_sql = _is_sql, closed] {
                notifier_glbl().show_status_bar_notice(stopped_test_text(*test, is_sql, closed, true));
            });
        }
    }
    task->requestInterruption();
    release_task(task);
}

void CodeTab::delete_()
{
    // Closed while a task runs: the task is stopped and freed when it ends, and the worksheet
    // is given back, since the dropped completion will not do it.
    _release_running_task();
    if (m_holds_parent)
        _set_yourself_and_parent_enabled(true);
    ScriptPaneBase::delete_();
}

// --- checks

bool CodeTab::run_on_node() const { return engine_combo->currentText() == RUN_ON_NODE; }

bool CodeTab::node_available() const
{
    WSTab *p = parent_sheet_pane();
    return p && p->wsm() && p->wsm()->node;
}

bool CodeTab::_node_active_check()
{
    if (!fleet_control->verify_wn_is_active())
        return false;
    if (node_available())
        return true;
    WSTab *p = parent_sheet_pane();
    alerts->warning(QStringLiteral("Your data needs to be on a Cloud Worker to use this type coding capabilities. "
                                   "\n\nYou can quickly upload your data and current steps to a Cloud Worker by "
                                   "clicking the worker button on the ") +
                        (p ? p->tab_name() : QString()) +
                        QStringLiteral(" worksheet tab AND refresh this coding tab by reopening it."),
                    {.details = std::nullopt,
                     .title = QStringLiteral("Cloud Worker needed"),
                     .custom_pixmap_resource = code_err_icon_resource});
    return false;
}

void CodeTab::_show_no_method_found_err()
{
    notifier().popup_error(QStringLiteral(
        "Please have at least one data processing function defined which doesn't start with underscore (_). Such "
        "as:\n\ndef some_function(df):\n    # some operation on your DataFrame\n    return df"));
}

// --- testing

void CodeTab::_on_test_toolbar()
{
    if (is_gpt)
        _on_exec_gpt();
    else
        _on_test_code();
}

void CodeTab::_on_test_code(bool apply_after_finish)
{
    if (run_on_node() && !_node_active_check())
        return;
    WSTab *parent = parent_sheet_pane();
    if (!parent || parent->is_hidden_tab || !parent->wsm()) {
        alerts->error(QStringLiteral("Cannot test code since the parent worksheet tab is removed. Please load data "
                                     "into a new worksheet and try again"),
                      {.user_error = true});
        return;
    }
    if (!_is_sql &&
        !velmoracore::Step::is_valid_method_name(velmoracore::Step::get_method_name_in_code(current_code()))) {
        _show_no_method_found_err();
        return;
    }
    const QString sampling_method = sampling_combo->currentText().toUpper();
    std::optional<qint64> sample_size;
    if (sampling_method != QLatin1String("ALL")) {
        bool ok = false;
        const qint64 n = sample_size_edit->text().trimmed().toLongLong(&ok);
        // A size below one would sample nothing: refused like a text that is no number.
        if (!ok || n < 1) {
            notifier().popup_error(QStringLiteral("Please enter an integer for sample row count"));
            return;
        }
        sample_size = n;
    }
    const QString what = _is_sql ? QStringLiteral("SQL") : QStringLiteral("code");
    const bool on_node = run_on_node();
    add_to_console_text(QStringLiteral("Started testing ") + what + QLatin1Char(' ') +
                        (on_node ? QStringLiteral("in Cloud Worker") : QStringLiteral("in the app")) +
                        QStringLiteral(" at ") + local_time_text() + QStringLiteral("\n\n"));
    notifier().show_status_bar(QStringLiteral("Starting to run code"));
    auto *task = new TestCodeThread(tab_widget, parent->wsm_ptr, sampling_method, sample_size, current_code(), on_node,
                                    _is_sql, sql_table_name, apply_after_finish, std::nullopt,
                                    QStringLiteral("Could not test ") + what);
    // The task reads the frame as it is now; later steps make new frames.
    task->source_df = parent->wsm()->ws.df;
    task->webs_client = parent->wsm()->client();
    task->time_limit_s = AppDef::CODE_TEST_TIME_LIMIT_SEC.load();
    // A worksheet read from a file is known by the file's name, any other by its tab's.
    const velmoracore::ConnConfPtr &conn = parent->wsm()->conn_conf;
    const bool from_file = std::dynamic_pointer_cast<velmoracore::LocalFileConnConf>(conn)
                           || std::dynamic_pointer_cast<velmoracore::NodeFileConnConf>(conn);
    task->run_origin = QStringLiteral("the code tab of ") + (from_file ? conn->friendly_desc() : parent->tab_name());
    _set_yourself_and_parent_enabled(false);
    _start_task(task, [this](VMRThread *t) { _on_test_code_finished(static_cast<TestCodeThread *>(t)); });
}

void CodeTab::_on_test_code_finished(TestCodeThread *task)
{
    _set_yourself_and_parent_enabled(true);
    const OPResult &r = task->op_result;
    QString text = task->run_on_node ? QStringLiteral("Response from Cloud Worker:\n") : QString();
    if (r.msg && !r.msg->isEmpty())
        text += *r.msg;
    if (r.details && !r.details->isEmpty())
        text += QLatin1Char('\n') + *r.details;
    add_to_console_text(text);
    notifier().show_status_bar(QStringLiteral("Completed running request"));
    if (task->success()) {
        try {
            refresh_grid_feed(task);
            // Applied only after a result that is a table.
            if (task->apply_after_finish && task->test_df && task->test_df->num_cols() > 0)
                _on_apply_code();
        } catch (...) {
            alerts->error(QStringLiteral("Error occurred while updating table data. ") +
                              error_text(std::current_exception()),
                          {.exc_info = true});
        }
        return;
    }
    // An error names what the query asked for, as SQLite said it (a table that does not exist
    // is the one the query names, never the worksheet's).
    auto shown = [](const std::optional<QString> &t) -> std::optional<QString> {
        if (!t || t->isEmpty())
            return std::nullopt;
        return *t;
    };
    const std::optional<QString> msg = shown(r.msg);
    const std::optional<QString> details = shown(r.details);
    const QString title = (_is_sql ? QStringLiteral("SQL") : QStringLiteral("Code")) + QStringLiteral(" error");
    logger().debug(title + QStringLiteral(": ") + msg.value_or(QStringLiteral("None")) + QLatin1Char('\n') +
                   details.value_or(QStringLiteral("None")));
    alerts->warning(msg.value_or(QStringLiteral("The test failed without a message")),
                    {.details = details, .title = title, .custom_pixmap_resource = code_err_icon_resource});
}

// --- applying and closing

void CodeTab::_on_apply_toolbar()
{
    if (is_gpt && gpt_last_user_query.size() < 2) {
        // No request yet: the code is generated and shown for review; the next Apply applies it.
        _on_exec_gpt(true);
        return;
    }
    _on_apply_code();
}

void CodeTab::_on_apply_code()
{
    if (run_on_node() && !_node_active_check())
        return;
    // The request is handled inside this call and may delete this tab: nothing follows it.
    signals().on_apply_code(m_parent_tab_id, tab_id, current_code(), _is_sql, sql_table_name, run_on_node());
}

void CodeTab::_on_cancel()
{
    // An AI request reads only its own copies: it is stopped and the tab closes at once.
    if (qobject_cast<GptThread *>(m_running_task.data()))
        _release_running_task();
    if (m_running_task) {
        // The task is asked to stop; the worksheet stays held until its completion, then the tab closes.
        m_close_after_task = true;
        if (auto *test = qobject_cast<TestCodeThread *>(m_running_task.data()))
            test->stop_asked = true;
        return;
    }
    _set_yourself_and_parent_enabled(true);
    signals().on_close_current_tab();
}

// --- snippets

std::optional<velmoracore::SnippetMeta> CodeTab::_validate_snippet()
{
    try {
        const velmoracore::SnippetMeta meta = velmoracore::SnippetHelper::get_snippet_meta(QString(), current_code());
        if (!meta.last_func_name.isEmpty())
            return meta;
        QString message;
        QString details;
        if (!meta.short_desc.isEmpty()) {
            message = QStringLiteral("Could not parse snippet code.\n\n") + meta.short_desc +
                      QStringLiteral("\n\nPlease view details in log.");
            details = meta.long_desc;
        } else {
            message = QStringLiteral("Could not locate a funtion. E.g. def my_snippet(df, ..):");
        }
        add_to_console_text(QStringLiteral("Error validating snippet.\n") + details);
        alerts->error(message, {.user_error = true});
    } catch (...) {
        const QString text = error_text(std::current_exception());
        add_to_console_text(QStringLiteral("Error validating snippet."), true, false, true);
        alerts->error(QStringLiteral("Error validating snippet.\n\n") + text +
                          QStringLiteral("\nPlease view details in the log."),
                      {.user_error = true});
    }
    return std::nullopt;
}

void CodeTab::_on_save_as_snippet()
{
    const auto meta = _validate_snippet();
    if (!meta)
        return;
    QString path;
    if (!last_saved_snippet_location || last_saved_snippet_location->isEmpty()) {
        const QString folder = AppDef::USER_SNIPPET_PATH();
        QDir().mkpath(folder);
        const QString start = QDir(folder).filePath(meta->last_func_name + QStringLiteral(".py"));
        const QString filter = QStringLiteral("Snippet Python File (*.py);;");
        if (save_file_chooser) {
            path = save_file_chooser(QStringLiteral("Save Snippet File"), start, filter);
        } else {
            QString selected = filter;
            path = QFileDialog::getSaveFileName(main_frame(), QStringLiteral("Save Snippet File"), start, filter,
                                                &selected);
        }
        if (path.isEmpty())
            return;
    } else {
        path = *last_saved_snippet_location;
    }
    try {
        velmoracore::AtomicFile file(path);
        file.open();
        file.write(current_code().toUtf8());
        file.commit();
    } catch (...) {
        // Nothing is lost: the code stays in the editor and no location is remembered.
        alerts->error(QStringLiteral("Could not save the snippet to:\n\n") + path + QStringLiteral("\n\n") +
                          error_text(std::current_exception()),
                      {.user_error = true});
        return;
    }
    last_saved_snippet_location = path;
    alerts->success(QStringLiteral("Saved snippet to:\n\n") + path);
}

} // namespace velmora
