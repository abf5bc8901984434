#pragma once

// A local preview's read held at its start until the test lets it go or the preview's stop
// comes, then read for real with that stop: the real read sees the stop whatever the
// machine's speed. Put in Exp2LocalFilePreviewWidgetMgr::read; hold() serves other reads.

#include "core/data/file_read_stats.h"
#include "core/data/io/read_stop.h"
#include "core/os/local_file.h"
#include "explorer/source_peek/exp2_local_file_preview_widget_mgr.h"
#include "support/test_waits.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QThread>

#include <atomic>

namespace velmoratest {

struct HeldLocalRead {
    std::atomic<bool> started{false}, release{false}, stop_seen{false}, cancelled{false};
    std::atomic<QThread *> thread{nullptr};

    // Holds the calling read until released or stopped. A read on the UI thread is not held:
    // holding it would hold the test too.
    void hold(const std::function<bool()> &should_stop)
    {
        thread = QThread::currentThread();
        started = true;
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            return;
        const QDeadlineTimer cap(velmora_test::wait_ms());
        while (!release && !should_stop() && !cap.hasExpired())
            QThread::msleep(2);
        stop_seen = should_stop();
    }

    velmora::LocalFilePreviewThread::Read fn()
    {
        return [this](const QString &path, const std::function<bool()> &should_stop) {
            hold(should_stop);
            try {
                return velmoracore::LocalFile::get_file_read_stats(path, velmoracore::FileReadStats::PREVIEW_ROWS, {},
                                                                   velmoracore::LocalFile::EXACT_COUNT_BYTES, should_stop);
            } catch (const velmoracore::ReadCancelled &) {
                cancelled = true;
                throw;
            }
        };
    }
};

// A CSV with rows past the first megabyte, where the row count looks at the stop.
inline bool write_big_csv(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    return f.write("id,name\n" + QByteArray("123456,abcdefgh\n").repeated(400000)) > 0;
}

} // namespace velmoratest
