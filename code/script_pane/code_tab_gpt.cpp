// The code tab's AI mode: the request, the answer into code, the target language and the
// advanced pane's Cloud Worker precondition.

#include "code/script_pane/code_tab.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/preferences_store/app_conf.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "code/script_pane/code_tab_util.h"
#include "code/script_pane/gpt_thread.h"
#include "core/base/log_manager.h"
#include "core/data/code/sql_util.h"
#include "core/data/io/csv_writer.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/sheet_pane/ws_tab.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QToolButton>

namespace velmora {

// Gives the typed request, or nullopt once an alert has said why it is refused. Both checks run
// and the later message wins, though a text short enough for the first can only meet the second if
// the word limit is very small.
std::optional<QString> CodeTab::_get_user_query()
{
    const QString text = gpt_text_edit->value();
    QString error;
    // Code points are counted, not UTF-16 units: two emoji are refused although size() would give
    // 4, and three letters pass.
    if (text.toUcs4().size() <= 2)
        error = QStringLiteral("Please type a GPT request");
    // Words are the pieces between single spaces, so "a  b" with two spaces counts as 3, and a
    // line break separates nothing.
    const qint64 words = text.split(QLatin1Char(' ')).size();
    if (words > preferences_store.gpt__max_words())
        error = QStringLiteral("Your GPT request is too long. Please make your query shorter.");
    if (!error.isEmpty()) {
        alerts->error(error, {.title = QStringLiteral("GPT query error"),
                              .user_error = true,
                              .custom_pixmap_resource = gpt_err_icon_resource});
        return std::nullopt;
    }
    return text;
}

// Columns are the precondition for rows: with add_columns false the result is nullopt even if
// sample rows were asked for. Otherwise it is CSV text limited to one row, or the column names
// joined as "a, b".
std::optional<QString> CodeTab::_get_sample_data(bool add_columns, bool add_sample_rows) const
{
    const velmoracore::DataFrame df = _parent_df();
    if (!add_columns)
        return std::nullopt;
    if (add_sample_rows)
        return QString::fromUtf8(velmoracore::to_csv_bytes(df, {.max_rows = 1}));
    return df.columns().join(QStringLiteral(", "));
}

// Every exit, the throw included, comes before the controls are disabled, so a request that does
// not start leaves the tab and its worksheet as they were. Once the task starts, giving them back
// falls to its completion, or to _on_cancel or delete_ if the task is dropped.
void CodeTab::_on_exec_gpt(bool apply_after_finish)
{
    const std::optional<QString> query = _get_user_query();
    if (!query || query->isEmpty())
        return;
    const QString language = _is_sql ? QStringLiteral("SQL") : QStringLiteral("Python");
    const QString stored = _is_sql ? gpt_generated_sql_code : gpt_generated_python_code;
    const QString in_editor = _is_sql ? code_sql_text_edit->value() : code_python_text_edit->value();
    // The comparison is made per language: edits to the SQL raise no question when Python is asked
    // for. An empty stored text means no answer has been placed in that editor yet, so there is
    // nothing to compare.
    if (!stored.isEmpty() && stored != in_editor) {
        const auto reply = alerts->question(
            QStringLiteral("You have made some changes to the previously generated ") + language +
                QStringLiteral(" code. Running the GPT query again will overwrite your changes.\n\nWould you like to "
                               "continue?"),
            {.title = QStringLiteral("Overwrite code?"),
             .buttons = alerts->Yes | alerts->No,
             .default_button = alerts->Yes});
        if (reply != alerts->Yes)
            return;
    }
    WSTab *parent = parent_sheet_pane();
    if (!parent || !parent->wsm())
        throw velmoracore::MemoryError(QStringLiteral(
            "Cannot use GPT since the parent worksheet tab is removed. Please load data into a new worksheet and try "
            "again"));
    // Everything the task needs is read before anything is locked.
    const std::optional<QString> sample = _get_sample_data();
    // Takes this tab's share of the worksheet hold, which is counted across its code tabs; the
    // worksheet gets its earlier state back only when the last holder lets go.
    _set_yourself_and_parent_enabled(false);
    add_to_console_text(QStringLiteral("Starting ") + language + QStringLiteral(" GPT for query at ") +
                        local_time_text() + QLatin1Char('\n') + gpt_text_edit->value());
    notifier().show_status_bar(QStringLiteral("Starting GPT request"));
    // _on_apply_toolbar tests this text: under two characters it starts a request, otherwise it
    // applies the editor's code. Setting it here moves the toolbar's Apply to the second path for
    // later clicks.
    gpt_last_user_query = gpt_text_edit->value();
    auto *task = new GptThread(tab_widget, parent->wsm_ptr, *query, _is_sql ? QStringLiteral("sql") : QStringLiteral("python"),
                               sample, std::nullopt, apply_after_finish, QStringLiteral("Could not use GPT"));
    // The callback receives the same pointer that was started, which is what makes the static_cast
    // valid. Cancelling goes through _release_running_task, which drops the completion, so an
    // abandoned answer does not reach the editor.
    _start_task(task, [this](VMRThread *t) { _on_gpt_get_code_finished(static_cast<GptThread *>(t)); });
}

void CodeTab::_on_gpt_get_code_finished(GptThread *gpt_thread)
{
    // Released before the outcome is looked at, so the early return on failure also leaves the
    // worksheet and buttons usable.
    _set_yourself_and_parent_enabled(true);
    // The answer is for the language it was asked in, whatever the box shows now.
    const bool sql = gpt_thread->code_language == QLatin1String("sql");
    const QString language = sql ? QStringLiteral("SQL") : QStringLiteral("Python");
    add_to_console_text(QStringLiteral("Finished ") + language + QStringLiteral(" GPT for query at ") +
                        local_time_text());
    notifier().show_status_bar(QStringLiteral("Completed GPT request"));
    const velmoracore::OPResult &r = gpt_thread->op_result;
    if (!gpt_thread->success()) {
        logger().debug(QStringLiteral("Gpt Error: ") + r.msgs.join(QStringLiteral("; ")));
        alerts->warning(QStringLiteral("A GPT service error occurred. Please try again later."),
                        {.details = r.msg.value_or(QString()) + QLatin1Char('\n') + r.details.value_or(QString()),
                         .title = QStringLiteral("GPT error"),
                         .custom_pixmap_resource = gpt_err_icon_resource});
        // Stored code and editor text are both untouched here, so a failed request keeps the
        // previous answer and any edits to it.
        return;
    }
    const QString query = gpt_text_edit->value();
    const QString answer = gpt_thread->generated_code.value_or(QString());
    if (!sql) {
        // The stored copy and the editor get the same finished text, wrapper and comments
        // included. _on_exec_gpt relies on that: a later difference between them is taken as the
        // user's edit.
        gpt_generated_python_code = prepare_gpt_python(query, answer);
        code_python_text_edit->set_value(gpt_generated_python_code);
    } else {
        gpt_generated_sql_code = prepare_gpt_sql(query, answer);
        code_sql_text_edit->set_value(gpt_generated_sql_code);
    }
    // Generated code never runs unseen: it waits in the editor for the user's review.
    if (!advanced_options_on()) {
        advanced_button->setArrowType(Qt::DownArrow);
        _update_widget_visibility();
    }
    add_to_console_text(QStringLiteral("The generated ") + language +
                            QStringLiteral(" code is in the editor. Please review it, then test or apply it."),
                        true, true);
}

QString CodeTab::basic_gpt_clean(const QString &code_)
{
    QString code = code_;
    // An answer that is one JSON string is decoded once, so its escapes come out as written.
    bool decoded = false;
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (code.size() >= 2 && code.startsWith(QLatin1Char('"')) && code.endsWith(QLatin1Char('"'))) {
        // The brackets make the text a one-element array, a top level that QJsonDocument accepts.
        // The size check then turns away text such as "a", "b", which also starts and ends with a
        // quote but parses as two elements.
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + code.toUtf8() + QByteArray("]"));
        if (doc.isArray() && doc.array().size() == 1 && doc.array().at(0).isString()) {
            code = doc.array().at(0).toString();
            decoded = true;
        }
    }
    if (!decoded) {
        if (code.startsWith(QLatin1Char('"')))
            code.remove(0, 1);
        if (code.endsWith(QLatin1Char('"')))
            code.chop(1);
    }
    // Blank lines and white space go at both ends; the first line keeps its indentation, so the
    // function text can keep the answer's relative indentation.
    while (!code.isEmpty() && code.back().isSpace())
        code.chop(1);
    // Marks the start of the first line that has content. For "\n  x = 1" the line break at 0 sets
    // it to 1, the two spaces leave it there, and the result is "  x = 1".
    qsizetype first = 0;
    for (qsizetype i = 0; i < code.size() && code.at(i).isSpace(); ++i)
        if (code.at(i) == QLatin1Char('\n'))
            first = i + 1;
    return code.mid(first);
}

// Wraps the answer as the body of gpt_code(df), with the request as comments on top. An empty
// answer still gives a whole function, one that returns df unchanged.
QString CodeTab::_get_gpt_final_func(const QString &gpt_query, const QString &code)
{
    QString comments = QStringLiteral("    # GPT request:\n");
    // Each non-blank line of the request gets its own "#"; without it, the second line of a longer
    // request would be read as Python code.
    for (const QString &piece : gpt_query.split(QLatin1Char('\n'))) {
        const QString p = piece.trimmed();
        if (!p.isEmpty())
            comments += QStringLiteral("    # ") + p + QLatin1Char('\n');
    }
    // The common leading white space goes; nested blocks keep their relative indentation.
    QStringList lines;
    for (const QString &line : code.split(QLatin1Char('\n'))) {
        QString l = line;
        while (l.endsWith(QLatin1Char('\r')) || (l.size() && l.back().isSpace()))
            l.chop(1);
        if (!l.trimmed().isEmpty())
            lines << l;
    }
    // Finds the smallest indentation, with -1 meaning no line seen yet. Indents of 2, 2 and 4 give
    // 2, so after the cut and the four spaces added below they become 4, 4 and 6. A tab counts as
    // one character, like a space.
    qsizetype common = -1;
    for (const QString &l : lines) {
        qsizetype n = 0;
        while (n < l.size() && (l.at(n) == QLatin1Char(' ') || l.at(n) == QLatin1Char('\t')))
            ++n;
        common = common < 0 ? n : std::min(common, n);
    }
    QString body;
    for (const QString &l : lines)
        body += QStringLiteral("    ") + l.mid(std::max<qsizetype>(common, 0)) + QLatin1Char('\n');
    return QStringLiteral("def gpt_code(df):\n") + comments + QLatin1Char('\n') + body +
           QStringLiteral("\n    return df\n    ");
}

// Cleaning has to come first: quotes or undecoded escapes left around the answer would distort the
// line split and the common indentation.
QString CodeTab::prepare_gpt_python(const QString &gpt_query, const QString &code)
{
    return CodeTab::_get_gpt_final_func(gpt_query, CodeTab::basic_gpt_clean(code));
}

// Unlike the Python counterpart this depends on the tab, for its table name and its console. The
// SQL is returned even when no placeholder was found, with a console message naming the table to
// put in by hand.
QString CodeTab::prepare_gpt_sql(const QString &gpt_query, const QString &code)
{
    QString sql = CodeTab::basic_gpt_clean(code);
    const QString quoted = QLatin1Char('"') + sql_table_name + QLatin1Char('"');
    // Only the placeholder as a whole name, outside literals and quoted names.
    const QString replaced = velmoracore::SQLUtil::replace_table_name(sql, quoted, QStringLiteral("my_table"));
    // Unchanged text is how a missing placeholder is recognised.
    if (replaced == sql)
        add_to_console_text(QStringLiteral("SQL might not run. Please replace table name with ") + quoted +
                                QStringLiteral(" and try again"),
                            true, true);
    sql = replaced;
    // The request follows the SQL, and each of its lines carries its own "--" so none is read as
    // part of the statement.
    QString comments = QStringLiteral("\n\n-- GPT request:\n");
    for (const QString &piece : gpt_query.split(QLatin1Char('\n'))) {
        const QString p = piece.trimmed();
        if (!p.isEmpty())
            comments += QStringLiteral("-- ") + p + QLatin1Char('\n');
    }
    return sql + comments;
}

// Both flags are set before the widgets are refreshed and stay opposites; text other than GPT_SQL
// selects Python.
void CodeTab::_switch_gpt_engine(const QString &new_gpt_engine)
{
    _is_sql = new_gpt_engine == GPT_SQL;
    is_python = !_is_sql;
    _update_widget_visibility();
}

// SQL is entered only if the worksheet exists and its column names pass the check or are
// confirmed; choosing Python needs neither.
void CodeTab::_on_gpt_engine_changed()
{
    if (gpt_engine_combo->currentText() == GPT_SQL) {
        WSTab *parent = parent_sheet_pane();
        if (!parent || !parent->check_and_confirm_non_sql_friendly_columns()) {
            // The nested change back to Python switches the language.
            gpt_engine_combo->setCurrentText(GPT_PYTHON);
            return;
        }
        refresh_grid_feed(nullptr, false);
    }
    _switch_gpt_engine(gpt_engine_combo->currentText());
}

// True only when the worker check passes and the worksheet already has its node. Starting an
// upload still gives false, so the caller stops and the user returns once the data is there.
bool CodeTab::_check_for_node()
{
    if (!fleet_control->verify_wn_is_active())
        return false;
    WSTab *parent = parent_sheet_pane();
    if (!parent)
        return false;
    if (parent->wsm() && parent->wsm()->node)
        return true;
    if (!parent->ask_for_uploading_file_to_cloud_node())
        return false;
    parent->start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    alerts->information(QStringLiteral(
        "Please close the GPT tab and re-open after uploading your data to the Cloud Worker is completed."));
    return false;
}

} // namespace velmora
