#pragma once

// Runs worksheet tasks through the real thread manager and coordinator under the test's
// event loop.

#include "app/job_base/vmr_thread.h"
#include "app/job_coordination/thread_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/worksheet_manager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace jobstest {

// Starts the task and waits for its completion handler; false when it did not come.
inline bool run_task(velmora::VMRThread &task, int timeout_msecs = 60000)
{
    velmora::ThreadManager mgr;
    bool handled = false;
    mgr.start_thread(&task, [&](velmora::VMRThread *) { handled = true; }, false);
    return QTest::qWaitFor([&] { return handled; }, timeout_msecs);
}

inline QString write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

// A worksheet holding the rows of a CSV text, loaded in the application.
inline std::shared_ptr<velmoracore::WorksheetManager> local_wsm(const QTemporaryDir &dir, const QByteArray &csv,
                                                                const QString &name = QStringLiteral("data.csv"))
{
    auto wsm = std::make_shared<velmoracore::WorksheetManager>();
    const QString path = write_file(dir.filePath(name), csv);
    wsm->load(std::make_shared<velmoracore::LocalFileConnConf>(path));
    return wsm;
}

} // namespace jobstest
