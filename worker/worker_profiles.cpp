/*
 * Builds data profile pages on the global thread pool and writes each to an HTML file named after
 * its request's id. Both start functions work out the path and title on the calling thread, queue
 * a task and return at once; they differ only in where the figures come from. The task hands
 * write_page a function that makes the page, and write_page turns a failure of that function into
 * a page of its own. The finished file is thus the only result a caller can wait for.
 */
#include "worker/worker_profiles.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/profile_report.h"

#include <QDir>
#include <QThreadPool>

namespace velmora::worker {

using namespace velmoracore;

QString profile_dir(const QString &home) {
    return QDir(home).filePath(QStringLiteral(".velmora/") + CoreDef::DATA_PROFILE_DIR);
}

namespace {

void write_page(const QString &dir, const QString &path, const QString &title, const std::function<QByteArray()> &make)
{
    QByteArray page;
    // Making and writing the page fail separately: an error here still leaves a page to write,
    // with the title and reason escaped because they land in HTML.
    try {
        page = make();
    } catch (const std::exception &e) {
        page = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title></head><body>"
                              "<h1>%1</h1><p>Could not create the profile: %2</p></body></html>")
                   .arg(html_escape(title), html_escape(QString::fromUtf8(e.what())))
                   .toUtf8();
    }
    // With no page to carry the reason, a failed write goes to the log. It is caught here because
    // an exception must not leave a thread pool task.
    try {
        if (!QDir().mkpath(dir))
            throw IOError(QStringLiteral("Could not create ") + dir);
        AtomicFile f(path);
        f.open();
        f.write(page);
        f.commit();
    } catch (const std::exception &e) {
        get_logger().error(QStringLiteral("Could not write the profile ") + path + QStringLiteral(": ") +
                       QString::fromUtf8(e.what()));
    }
}

} // namespace

void start_profile_build(const QString &dir, const CreateProfileRequest &req, DataFrame df,
                         std::optional<DataFrame> original) {
    const QString path = QDir(dir).filePath(req.profile_uuid + QStringLiteral(".html"));
    const QString title = req.profile_title;
    // The frames are copies sharing the worksheet's buffers: later steps never change them.
    QThreadPool::globalInstance()->start([dir, path, title, df = std::move(df), original = std::move(original)] {
        write_page(dir, path, title, [&] { return build_profile_report(df, title, original); });
    });
}

void start_profile_build(const QString &dir, const CreateProfileRequest &req, std::function<ProfileFigures()> figures,
                         std::function<std::optional<ProfileFigures>()> original) {
    const QString path = QDir(dir).filePath(req.profile_uuid + QStringLiteral(".html"));
    const QString title = req.profile_title;
    // The functions are moved into the task, as the caller has returned by the time they run.
    QThreadPool::globalInstance()->start([dir, path, title, figures = std::move(figures), original = std::move(original)] {
        write_page(dir, path, title, [&] {
            // The current figures come first, so if they fail the original's are never computed.
            const ProfileFigures now = figures();
            return profile_report_page(now, title, original());
        });
    });
}

} // namespace velmora::worker
