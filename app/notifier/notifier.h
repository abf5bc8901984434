#pragma once

#include "core/base/op_result.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QMainWindow;

namespace velmoracore {
class Logger;
}

namespace velmora {

class MainWinIface;
class MsgBox;
class StatusBarIface;
class VMRThread;

struct PopupResultArgs {
    std::optional<QString> msg;
    std::optional<QString> details;
    std::optional<QString> title;
    std::optional<QString> intro_msg;
    bool user_error = false;
    bool log_errors = true;
    std::optional<QString> log_context;
};

struct PopupSuccessArgs {
    std::optional<QString> details;
    std::optional<QString> title;
    std::optional<QString> intro_msg;
    bool log_errors = true;
    std::optional<QString> log_context;
};

struct PopupErrorArgs {
    std::optional<QString> details;
    std::optional<QString> title;
    std::optional<QString> intro_msg;
    bool user_error = false;
    bool log_errors = true;
    std::optional<QString> log_context;
};

// Options of notify_op_result and notify_thread_result.
struct NotifyArgs {
    bool force_popup = false;      // a modal box whatever the outcome (wins over force_status_bar)
    bool force_status_bar = false; // the status bar whatever the outcome
    std::optional<QString> intro_msg;
    bool user_error = false;
    bool msg_in_details = false; // in a box: the introduction as text, the message in the details
    bool log_errors = true;
    std::optional<QString> log_context; // prefix of the failure's log line
};

struct NotifyListArgs {
    bool force_popup = false;
    bool force_status_bar = false;
    std::optional<QString> intro_msg;
};

struct PopupOpResultArgs {
    std::optional<QString> intro_msg;
    bool user_error = false;
    bool msg_in_details = false;
    bool log_errors = true;
    std::optional<QString> log_context;
};

// Tells the user how things went: timed status-bar messages, success and error boxes over the
// main window, failures in the log. Reached through notifier_glbl(); UI thread only.
class Notifier {
public:
    static inline const QString CONNECTION_ERROR_DETAILS = QStringLiteral(
        "Connection error. Please make sure that the Cloud Worker is available and you are online. "
        "You can view error details in application logs.");

    Notifier();
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    // Binds the main window; boxes then appear over it and messages go to its status bar.
    void set_main_win(MainWinIface *main_win);

    void popup_result(bool success, const PopupResultArgs &args = {});
    void popup_success(const QString &msg, const PopupSuccessArgs &args = {});
    void popup_error(const QString &msg, const PopupErrorArgs &args = {});
    // A warning box over the main window, shown without waiting for its answer; the message is
    // logged as a warning.
    void popup_warning(const QString &msg, const std::optional<QString> &title = std::nullopt);

    // Display time: the given one when positive, else one growing with the text's length.
    void show_status_bar(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    void show_status_bar2(const QString &msg, std::optional<int> timeout_msec = std::nullopt);
    // Ends a busy line its task showed: cleared when the status bar still shows it (a later
    // message stays).
    void end_status_bar(const QString &msg);
    void show_status_bar_op_result(const velmoracore::OPResult *op_result,
                                   std::optional<int> timeout_msec = std::nullopt,
                                   const std::optional<QString> &intro_msg = std::nullopt);
    // A warning the user must get to read: a notice as of several (below), logged.
    void show_status_bar_warning(const QString &msg, const std::optional<QString> &details = std::nullopt,
                                 bool log = true);
    // Several warnings (a read's, a step's): one notice that says how many and opens them all,
    // each whole; each is logged whole.
    void show_status_bar_warnings(const QStringList &warnings, bool log = true);
    // A status-line notice that takes no focus and stays readable: no later message replaces
    // it before its time (at least NOTICE_MIN_MSEC).
    void show_status_bar_notice(const QString &msg);
    static constexpr int NOTICE_MIN_MSEC = 8000;

    // Routes a result to the status bar or a box and logs a failure. A known connection failure
    // has its details replaced in the result itself.
    void notify_op_result(velmoracore::OPResult *op_result, const NotifyArgs &args = {});
    void notify_op_result(velmoracore::OPResult &op_result, const NotifyArgs &args = {})
    {
        notify_op_result(&op_result, args);
    }
    // The outcome of a finished task, introduced by its own success or error text.
    void notify_thread_result(VMRThread *thread, const NotifyArgs &args = {});
    // One or two results one by one; three or more as one summary.
    void notify_op_result_list(QList<velmoracore::OPResult> *op_result_list, const NotifyListArgs &args = {});
    void notify_op_result_list(QList<velmoracore::OPResult> &op_result_list, const NotifyListArgs &args = {})
    {
        notify_op_result_list(&op_result_list, args);
    }

    void _popup_op_result(const velmoracore::OPResult *op_result, const PopupOpResultArgs &args = {});
    static velmoracore::OPResult *_simplify_known_error_messages(velmoracore::OPResult *op_result);

    // The display time for a text when none is given: code points times the per-letter time,
    // at most the maximum.
    static int computed_timeout_msec(const QString &msg);

    velmoracore::Logger &logger;
    MainWinIface *main_frame = nullptr;
    std::unique_ptr<MsgBox> alerts;

private:
    // The bound main window's status bar; null (with a debug line) while there is none.
    StatusBarIface *status_bar(const QString &msg);
    MsgBox &box();

    QPointer<QMainWindow> m_main_window; // to notice a main window that is gone
    std::unique_ptr<MsgBox> m_parentless_alerts;
};

// The one process-wide notifier, made on first use.
Notifier &notifier_glbl();

} // namespace velmora
