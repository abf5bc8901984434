#include "explorer/source_link_core/exp2_conn_mgr.h"

#include "app/notifier/notifier.h"
#include "core/base/vmr_error.h"
#include "explorer/source_link_core/run_script_thread.h"

namespace velmora {

using namespace velmoracore;

namespace {
const DefinedConnection &checked(const DefinedConnectionPtr &conn)
{
    if (!conn)
        throw ValueError(QStringLiteral("No saved connection given to the explorer page"));
    return *conn;
}

QString text_of(const std::optional<QString> &text) { return text ? *text : QStringLiteral("None"); }
} // namespace

Exp2ConnMgr::Exp2ConnMgr(DefinedConnectionPtr conn_, Explore2TaskPtr explore2_task_, QWidget *conn_holder_widget_,
                         CloudNodePtr node_)
    : exp2_tree_type(Exp2Tree::UNKNOWN),
      logger(get_logger()),
      conn(std::move(conn_)),
      uuid(checked(conn).uuid),
      conn_conf(conn->conn_conf),
      region(conn->region),
      api_manager(api_manager_glbl()),
      notifier(notifier_glbl()),
      thread_manager(std::make_unique<ThreadManager>()),
      conn_holder_widget(conn_holder_widget_),
      alerts(std::make_unique<MsgBox>(conn_holder_widget_)),
      explore2_task(std::move(explore2_task_)),
      explore2_result(nullptr),
      node(std::move(node_)),
      webs_client_mgr(node ? std::make_shared<WebsClientManager>(node) : nullptr),
      conn_widget(nullptr)
{
}

Exp2ConnMgr::~Exp2ConnMgr() = default;

void Exp2ConnMgr::_complete_construction()
{
    try {
        create_widgets();
        events = std::make_unique<Exp2ConnMgrEvents>();
        _set_up();
    } catch (...) {
        // Nothing half-built stays in the holder.
        delete conn_widget.data();
        throw;
    }
}

void Exp2ConnMgr::create_widgets()
{
    create_conn_widget();
    if (!conn_widget)
        throw InternalError(QStringLiteral("The explorer page built no page widget"));
    conn_widget->setVisible(false);
}

void Exp2ConnMgr::create_conn_widget() { throw NotImplementedError(); }

void Exp2ConnMgr::hide()
{
    try {
        if (!conn_widget)
            return;
        conn_widget->setVisible(false);
    } catch (...) {
        logger.warning(QStringLiteral("Couldn't make conn widget invisible"), true);
    }
}

void Exp2ConnMgr::delete_()
{
    logger.debug(QStringLiteral("Deleting conn mgr uuid: ") + uuid);
    _un_register_events();
    logger.debug(QStringLiteral("Unregistered from events. conn mgr uuid: ") + uuid);
    if (webs_client_mgr)
        webs_client_mgr->delete_();
}

void Exp2ConnMgr::delete_async()
{
    logger.debug(QStringLiteral("Deleting conn mgr uuid: ") + uuid);
    _un_register_events();
    logger.debug(QStringLiteral("Unregistered from events. conn mgr uuid: ") + uuid);
    if (webs_client_mgr)
        webs_client_mgr->delete_async();
}

void Exp2ConnMgr::_start_run_script_thread(const QString &file_path, bool run_as_sudo)
{
    logger.debug(QStringLiteral("Will run : ") + file_path);
    auto *thread = new RunScriptThread(conn_widget.data(), webs_client_mgr, file_path, run_as_sudo,
                                       QStringLiteral("Run script finished"),
                                       QStringLiteral("Error occurred while running script"));
    // Closing the page stops the wait for the script's answer.
    if (conn_widget)
        QObject::connect(conn_widget.data(), &QObject::destroyed, thread, [thread] { thread->requestInterruption(); });
    thread_manager->start_thread(thread, [this](VMRThread *t) { _run_script_finished(t); });
    // The notice closes when the outcome comes: left open, it stayed behind the outcome's box,
    // still saying the script was starting.
    try {
        alerts->_create_alerts(MsgBoxType::INFO, QStringLiteral("Starting running script"));
        run_start_box = alerts->_q_alerts;
        if (run_start_box)
            run_start_box->exec();
    } catch (...) {
        logger.warning(QStringLiteral("Could not show that the script is starting"), true);
    }
}

void Exp2ConnMgr::_run_script_finished(VMRThread *run_script_thread)
{
    auto *t = qobject_cast<RunScriptThread *>(run_script_thread);
    if (!t)
        throw TypeError(QStringLiteral("A script run's completion needs its RunScriptThread"));
    if (run_start_box && run_start_box->isVisible())
        run_start_box->done(QMessageBox::Ok);
    QString details = QStringLiteral("std err: ") + text_of(t->script_std_err) + QStringLiteral("\n\nstd out: ") +
                      text_of(t->script_std_out);
    if (!t->success() && t->failure_cause)
        details += QStringLiteral("\n\nCause: ") + *t->failure_cause;
    if (t->kill_worker_error)
        details += QStringLiteral("\n\nCould not end the worker: ") + *t->kill_worker_error;
    if (t->success() && t->script_std_err.value_or(QString()).isEmpty()) {
        alerts->information(QStringLiteral("Your script completed running successfully"),
                            {.details = details, .title = QStringLiteral("Script completed")});
        return;
    }
    notifier.notify_thread_result(t, {.force_status_bar = true});
    alerts->warning(QStringLiteral("Your script completed running with some potential errors or warnings.\n\n"
                                   "Please check details for more information."),
                    {.details = details, .title = QStringLiteral("Script completed with errors")});
}

QString Exp2ConnMgr::opt_text(const std::optional<std::int64_t> &v)
{
    return v ? QString::number(*v) : QStringLiteral("None");
}

QString Exp2ConnMgr::default_name_suffix(const QString &default_name)
{
    const QString component = default_name.section(QLatin1Char('/'), -1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == component.size() - 1)
        return QString();
    return component.mid(dot);
}

} // namespace velmora
