#pragma once

#include "core/base/records_fwd.h"

#include <QProcess>
#include <QString>

// Starts the velmora-worker next to the benchmark with home as its home folder and returns its
// record (loopback address, port and token it printed), or null when it did not start.
velmoracore::CloudNodePtr start_bench_worker(QProcess &worker, const QString &home);

// Ends the worker when the benchmark returns, on every road out of main.
struct BenchWorkerStop {
    QProcess &worker;
    ~BenchWorkerStop();
};
