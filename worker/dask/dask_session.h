#pragma once

// A worksheet's data on a dask.distributed cluster: the worker's side of the Dask engine. The
// frame lives on the cluster as partitions; steps, samples, statistics and exports are
// requests to it through the embedded interpreter (velmora_dask_engine.py beside the worker's
// partition module). Without a scheduler address every session is a client of the worker's one
// local cluster on loopback, started by the first load that needs it and stopped with the
// worker; a session's data on it are freed when it ends.

#include "core/data/col_stats.h"
#include "core/data/data_frame.h"
#include "core/data/profile_report.h"
#include "core/data/step.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::worker {

struct DaskOptions {
    // A running scheduler ("tcp://127.0.0.1:8786"); empty: a local cluster of `processes`
    // processes (0: one per core).
    QString scheduler_address;
    int processes = 0;
    // Bytes of a CSV file per partition: a partition crosses to the core engine and back
    // within its process's share of the memory, one process per core by default.
    qint64 block_bytes = qint64(32) << 20;
    // A scheduler at an address is reached over TLS with these PEM files (all three or
    // none); without them the connection is not authenticated. A local cluster makes its own.
    QString tls_ca_file, tls_cert_file, tls_key_file;
    // Bytes of rows the worker gathers from the cluster into its own memory (a model build's,
    // a sample, a whole frame a file kind or request needs at once); an export takes slices of
    // a quarter of it at most. 0: half of the machine's memory.
    qint64 gather_budget_bytes = 0;
};

// The folder of the partition module and the engine's Python side.
QString dask_module_dir();

// At the worker's exit, after the sessions have ended: closes any cluster left and runs the
// interpreter's exit work (multiprocessing's clean-up). Nothing when no session was made.
void end_dask_engine();

// Why the Dask engine refuses a step (empty: it runs it): steps written against the whole
// frame would give other results run partition by partition.
QString dask_refusal(const velmoracore::Step &step);

class DaskSession {
public:
    explicit DaskSession(const DaskOptions &opts);
    ~DaskSession();
    DaskSession(const DaskSession &) = delete;
    DaskSession &operator=(const DaskSession &) = delete;

    // Every call throws a VMRError with the message for the user; a step that fails leaves
    // the frame as it was.
    // Answers what the core engine's read of the file would say of its bytes (a CSV file's
    // NULs and bytes no UTF-8 holds), named as it names them. should_stop is looked at as the
    // load waits on the cluster (every 20 ms) and between the pieces it reads
    // itself: once true the cluster's work for the load is cancelled and ReadCancelled thrown.
    QStringList load_file(const QString &path, const std::function<bool()> &should_stop = {});
    // What the step's result tells beside its data: a warning where it differs from the core
    // engine's result, a note of how it was computed; each may be empty.
    struct StepTold {
        QString warning, note;
    };
    // should_stop is looked at as the step waits on the cluster (every 20 ms), its own computes
    // included: once true the cluster's work for it is cancelled, the worksheet stays as it was
    // before the step and ReadCancelled is thrown.
    StepTold run_step(const velmoracore::Step &step, const std::function<bool()> &should_stop = {});
    // Back to the data as loaded (a replay of the steps).
    void reset();
    std::int64_t num_rows();
    int num_cols();
    int num_partitions();
    // technique "TOP", "RANDOM" (n rows) or "ALL"; MemoryError when the rows exceed the
    // memory budget.
    velmoracore::DataFrame sample(const QString &technique, std::optional<std::int64_t> n);
    // The frame one partition at a time, in order; a partition larger than a quarter of the
    // memory budget in slices of its rows that fit.
    void for_each_partition(const std::function<void(const velmoracore::DataFrame &)> &fn);
    // Quantiles are Dask's approximate ones: stats["approximate"] names them.
    velmoracore::ColStats col_stats(const QString &column);
    // The data profile's figures of the whole frame, computed on the cluster (exact, as the
    // core engine's; only the memory is the sum of the partitions'); original: of the data as
    // loaded, before the steps.
    velmoracore::ProfileFigures profile(bool original = false, int top_values = 10);
    QStringList columns();
    // The loaded file's columns with their types as the core engine names them ("int64",
    // "bool", ...), in order.
    QList<std::pair<QString, QString>> source_types();
    // The frame's rows in this process (all, or sample_rows of them drawn as pandas'
    // sample(n, random_state=seed) draws them, in the frame's order); MemoryError naming the
    // sizes when they exceed the memory budget. sample("ALL") keeps to the budget too.
    velmoracore::DataFrame gather(std::optional<std::int64_t> sample_rows, int seed);
    // Empty, or why the cluster's connection is not authenticated (a scheduler at an address
    // reached without TLS files), for the result the user reads.
    QString connection_note();
    // The process ids of the cluster's worker processes (tests).
    QList<qint64> worker_pids();
    // Ends the session's hold on the cluster now: its data there are freed (what no other
    // worksheet holds). Says what the worker's local cluster holds after, for the log (empty
    // for a cluster at an address or a session that held nothing); later calls do nothing.
    QString release();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::worker
