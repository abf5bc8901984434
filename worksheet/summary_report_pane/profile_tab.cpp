/*
 * Shows a profile report in a web page tab and lets the user save a copy. open() starts a
 * DownloadProfileThread and a timer for the long-wait hint; the thread's completion gives the file
 * a readable name, loads it and records its path in profile_to_display, which save() copies from.
 * profiler_completed links these paths: completion and delete_() both set it, which silences the
 * hint.
 */
#include "worksheet/summary_report_pane/profile_tab.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/job_coordination/thread_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "core/base/atomic_file.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace velmora {

namespace {

// Lets the coordinator's copy of the task go once its thread has left run().
void release_task(VMRThread *task)
{
    // Dropping the callback first means that no completion can reach a tab that is going away.
    task->final_on_finished = nullptr;
    // Connected before isFinished() is asked, so a thread ending between the two steps is not
    // missed. A finished thread does not signal again, hence the direct call; asking for deletion
    // twice does no harm.
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    if (task->isFinished())
        task->deleteLater();
}

// Renames without ever replacing: the link fails when the name is taken.
bool rename_exclusively(const QString &from, const QString &to)
{
    // A plain rename would silently replace an existing target. Hard links work only within one
    // file system, which holds here because the caller keeps both names in the same folder.
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
}

} // namespace

ProfileTab::ProfileTab(int tab_id, const QString &tab_name, velmoracore::CloudNodePtr cloud_node, QString profile_uuid_,
                       TabState state, const QString &tool_tip)
    : WebPageTab(tab_id, tab_name, std::move(cloud_node), QString(), tool_tip, 0, state),
      profile_uuid(std::move(profile_uuid_))
{
}

QStringList ProfileTab::main_frame_actions_to_hide()
{
    return {QStringLiteral("copy"),   QStringLiteral("save_as"),     QStringLiteral("save_toolbar"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

QString ProfileTab::readable_file_name(const QString &tab_name, const QDateTime &when)
{
    // One component of a file name: no separator, no "..", no control character, no leading dot.
    QString safe;
    // For example, "a/b c..d" becomes "a_b_c..d" here and "a_b_c__d" after the next step. Since
    // ".." is replaced first, at most one leading dot is left for the loop: ".x" becomes "_x".
    for (const QChar c : tab_name)
        safe += (c == QLatin1Char(' ') || c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
                    ? QLatin1Char('_')
                    : c;
    safe.replace(QStringLiteral(".."), QStringLiteral("__"));
    for (qsizetype i = 0; i < safe.size() && safe[i] == QLatin1Char('.'); ++i)
        safe[i] = QLatin1Char('_');
    return safe + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH.mm")) + QStringLiteral(".html");
}

std::function<QDateTime()> &ProfileTab::clock()
{
    // Returned by reference, so assigning to it changes the clock for every profile tab.
    static std::function<QDateTime()> c = [] { return QDateTime::currentDateTime(); };
    return c;
}

int &ProfileTab::long_wait_msecs()
{
    // 10 * 60 * 1000 gives 600000 ms. The value is read when a download starts; changing it later
    // does not move a timer already running.
    static int ms = PROFILER_TAKING_TOO_LONG_HINT_MIN * 60 * 1000;
    return ms;
}

void ProfileTab::_create_widgets()
{
    // The base call comes first because the lines below use site_view without testing it.
    WebPageTab::_create_widgets();
    if (site_view->label_working) {
        site_view->label_working->setWordWrap(true);
        // Lets the user copy the notebook code out of TAKING_TOO_LONG_HINT.
        site_view->label_working->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    // The report is data from elsewhere: no script runs, and it reaches no other file and no
    // remote address.
    if (site_view->page) {
        QWebEngineSettings *s = site_view->page->settings();
        s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    }
}

QIcon ProfileTab::icon() const
{
    return icons().profile_icon();
}

// Returns true as soon as the task is started; whether the profile arrives is known only in
// _on_download_profile_finished().
bool ProfileTab::open(const std::optional<OpenDict> &)
{
    download_profile();
    return true;
}

void ProfileTab::download_profile()
{
    // Parented to the main window, not to the tab, because the thread may still be in a request or
    // a sleep when the tab is deleted, and a running QThread must not be destroyed.
    auto *task = new DownloadProfileThread(runtime_snapshot().main_frame, node, profile_uuid, tab_name(),
                                           QStringLiteral("Started advanced profile"),
                                           QStringLiteral("Could not create advanced profile"));
    download_profile_thread = task;
    profiler_completed = false;
    // The raw `this` relies on delete_() clearing the callback. The task is released only after
    // the handler, which still reads its result and temp_file.
    thread_manager->start_thread(task, [this](VMRThread *t) {
        _on_download_profile_finished(t);
        release_task(t);
    });
    // The tab is the timer's context: a deleted tab gets no hint.
    QTimer::singleShot(long_wait_msecs(), context(), [this]() { _profiler_taking_too_long_warning(); });
}

void ProfileTab::_profiler_taking_too_long_warning()
{
    // An unset flag counts as still waiting. A failed download counts as completed, so the hint
    // cannot replace its outcome.
    if (profiler_completed.value_or(false))
        return;
    if (site_view && site_view->label_working)
        site_view->label_working->setText(TAKING_TOO_LONG_HINT);
}

void ProfileTab::_on_download_profile_finished(VMRThread *thread)
{
    // The cast is valid because download_profile() passes no other kind of task to this handler.
    auto *task = static_cast<DownloadProfileThread *>(thread);
    // Set ahead of every early return, so the hint stays away after failures too.
    profiler_completed = true;
    if (site_view && site_view->label_working)
        site_view->label_working->setText(QStringLiteral("Displaying profile.."));
    notifier().notify_thread_result(task);
    if (!task->success())
        return;
    // _run() fills temp_file only once the profile has been found, so a task can end without one.
    if (!task->temp_file || !QFileInfo::exists(*task->temp_file)) {
        notifier().popup_error(QStringLiteral("Could not locate profile file. Please try again later"),
                               {.log_context = task->temp_file.value_or(QString())});
        return;
    }
    const QString temp_file = *task->temp_file;
    const QString readable = QFileInfo(temp_file).dir().filePath(readable_file_name(tab_name(), clock()()));
    // If the readable name is taken, for instance by a tab of the same name finished within the
    // same minute, the report is shown under its uuid name instead.
    profile_to_display = rename_exclusively(temp_file, readable) ? readable : temp_file;
    display_web_page(QUrl::fromLocalFile(*profile_to_display).toString());
    notifier().show_status_bar(tab_name() + QStringLiteral(" is ready"));
}

void ProfileTab::delete_()
{
    // Keeps a hint timer that is still pending from touching the view.
    profiler_completed = true;
    // The QPointer is null once the task has been deleted, so a tab closed after its download
    // skips this.
    if (download_profile_thread) {
        download_profile_thread->requestInterruption();
        // No completion runs for it any more: it goes once it has stopped.
        release_task(download_profile_thread.data());
    }
    WebPageTab::delete_();
}

void ProfileTab::save(SaveMode::Value)
{
    // Every save mode saves the same copy.
    if (!profile_to_display || profile_to_display->isEmpty()) {
        alerts->error(QStringLiteral("Profile not ready yet"), {.user_error = true});
        return;
    }
    const QString source = *profile_to_display;
    if (!QFileInfo::exists(source)) {
        logger().error(QStringLiteral("Could not find ") + source);
        alerts->error(QStringLiteral("Could not locate profile "));
        return;
    }
    // Stays empty when the dialog is cancelled, which ends the save without a message.
    std::optional<QStringList> chosen;
    if (save_file_chooser) {
        chosen = save_file_chooser();
    } else {
        QFileDialog dialog;
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters({QStringLiteral("Html file (*.html)")});
        dialog.selectNameFilter(QStringLiteral("Html file (*.html)"));
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.selectedFiles();
    }
    if (!chosen || chosen->isEmpty())
        return;
    const QString target = chosen->first();
    auto fail = [&](const QString &reason) {
        alerts->error(QStringLiteral("Could not save profile to: ") + target, {.details = reason});
    };
    // Canonical paths resolve symbolic links, so a link pointing to the profile is caught as well.
    // They are empty for a missing file, hence the existence test first.
    if (QFileInfo::exists(target) && QFileInfo(target).canonicalFilePath() == QFileInfo(source).canonicalFilePath()) {
        fail(QStringLiteral("The chosen file is the profile itself."));
        return;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        fail(in.errorString());
        return;
    }
    // Whole or not at all: a failed copy leaves the old file as it was.
    try {
        velmoracore::AtomicFile out(target);
        out.open();
        while (!in.atEnd()) {
            // Reads at most 1048576 bytes at a time, so a large report is never held in memory
            // whole: 2.5 MiB takes two full chunks and a half one.
            const QByteArray chunk = in.read(1 << 20);
            // A failed read also gives an empty chunk, and without this test the loop could go on
            // without ever reaching the end.
            if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
                fail(in.errorString());
                return; // the temporary goes with `out`
            }
            out.write(chunk);
        }
        // The target takes on the new content only here, after every chunk has been written.
        out.commit();
    } catch (const velmoracore::VMRError &e) {
        fail(e.message());
        return;
    }
    alerts->information(QStringLiteral("Profile saved to: ") + target);
}

} // namespace velmora
