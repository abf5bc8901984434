// The worker's relational databases: query previews, queries loaded into a worksheet and a
// worksheet's rows written to a table.
#include "worker/relational_source.h"
#include "core/base/atomic_file.h"
#include "core/base/vmr_error.h"
#include "worker/worker_answers.h"
#include "worker/worker_service.h"

#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"
#include "core/data/sampling.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace velmora::worker {

using namespace velmoracore;

// Runs the query for at most the asked number of rows and returns them as CSV text. With rows =
// 100, a query yielding 40 rows reports a sample of 40 and a total of 40; one yielding 5000
// reports a sample of 100 and leaves the total unset. Errors from the source pass through to the
// caller.
std::shared_ptr<APIResponse> WorkerService::sql_preview(const RelationalConnConf &conf, std::int64_t rows)
{
    RelationalSource source(conf, m_paths);
    // A negative count becomes 0, so the source is never asked for fewer than no rows.
    const auto result = source.query(conf.sql_query, std::max<std::int64_t>(rows, 0));
    auto resp = std::make_shared<PreviewResponse>();
    resp->csv_str = QString::fromUtf8(to_csv_bytes(result.df));
    SelectionStats stats;
    stats.sample_rows = result.df.num_rows();
    // The whole result was read: its size is known without asking the database again.
    if (result.complete)
        stats.total_rows = result.df.num_rows();
    resp->selection_stats = stats;
    resp->op_result.set_success();
    resp->op_result.warnings = result.warnings;
    return resp;
}

DataFrame WorkerService::sql_frame(const RelationalConnConf &conf, SourceExtent *extent, QStringList *warnings)
{
    // Upper-cased once, so the technique names below match in whatever case the configuration
    // holds them.
    const QString technique = conf.sampling_method.toUpper();
    std::optional<std::int64_t> n = conf.sample_size;
    RelationalSource source(conf, m_paths);
    // The first rows are all that TOP needs; other techniques sample the whole result.
    const bool top = technique == QLatin1String("TOP") && n;
    // Without a sample size even TOP reads the whole result, as there is no count to stop at.
    RelationalSource::QueryResult result = source.query(conf.sql_query, top ? n : std::nullopt);
    DataFrame df = std::move(result.df);
    if (warnings)
        *warnings += result.warnings;
    // The query read one row past its count: it knows whether the result goes on.
    SourceExtent read{!result.complete, std::nullopt, df.num_rows()};
    if (result.complete)
        read.source_rows = df.num_rows();
    // Sampling needs both a technique and a size; otherwise the frame stays as read. A TOP result
    // is already cut by the query. For 1000 rows sampled to 100, source_rows stays 1000 and
    // rows_left_out becomes true, as 100 < 1000. The dereference relies on a query without a limit
    // having come back complete.
    if (!top && !technique.isEmpty() && technique != QLatin1String("ALL") && n) {
        df = sample_frame(df, technique, n);
        read.rows_left_out = df.num_rows() < *read.source_rows;
    }
    if (extent)
        *extent = read;
    return df;
}

// Turns a relational source into an in-memory one under the same ws_uuid, so the query runs here
// and the load only sees a ready frame. Other kinds go through to_local, and extent is then left
// as the caller passed it.
ConnConfPtr WorkerService::loadable(const ConnConfPtr &conf, std::optional<SourceExtent> *extent, QStringList *warnings)
{
    if (const auto rel = std::dynamic_pointer_cast<RelationalConnConf>(conf)) {
        SourceExtent read;
        DataFrame df = sql_frame(*rel, &read, warnings);
        if (extent)
            *extent = read;
        return std::make_shared<InMemoryConnConf>(conf->ws_uuid, std::move(df));
    }
    return to_local(conf);
}

// Returns a copy of the steps in which each JOIN on a relational or S3 source points to a local
// Parquet file instead; the steps passed in stay unchanged. Other steps and other kinds of source
// are copied as they are.
StepList WorkerService::with_joined_sources_read(Slot &s, const StepList &steps)
{
    StepList out = steps;
    for (Step &step : out) {
        if (step.step_type != StepType::JOIN)
            continue;
        const QVariant conf = step.step_params.value(StepParam::CONN_CONF);
        if (!conf.isValid() || conf.isNull())
            continue;
        const ConnConfPtr cc = ConnConfFactory::create_or_get(conf);
        if (!std::dynamic_pointer_cast<RelationalConnConf>(cc) && !std::dynamic_pointer_cast<S3ConnConf>(cc))
            continue;
        WorksheetManager other;
        try {
            load_source(other, cc, EngConf());
        } catch (const VMRError &e) {
            // Rethrown with the step and the source named, since the bare message would not tell
            // which of several joins failed.
            throw IOError(QStringLiteral("%1 could not read %2: %3").arg(step.get_friendly_name(), cc->friendly_long_desc(), e.message()));
        }
        // The folder is made at the first join that needs it and shared by later ones. The slot
        // holds it because QTemporaryDir deletes its files when destroyed, and the returned steps
        // refer to them by path. It is stored only once valid.
        if (!s.joined_sources) {
            auto dir = std::make_shared<QTemporaryDir>(QDir(process_temp_dir()).filePath(QStringLiteral("joined-XXXXXX")));
            if (!dir->isValid())
                throw IOError(QStringLiteral("The Cloud Worker has no room for the joined data: ") + dir->errorString());
            s.joined_sources = dir;
        }
        // One file per source: a replay reads the source again into the same name.
        const QByteArray key = QCryptographicHash::hash(steps_to_json({Step(StepType::JOIN, {{StepParam::CONN_CONF, cc->to_dict()}})}),
                                                        QCryptographicHash::Sha1);
        const QString path = s.joined_sources->filePath(QStringLiteral("%1.parquet").arg(QString::fromLatin1(key.toHex())));
        write_parquet(other.ws.df, path);
        // Must come after the key is computed from the original source; ws_uuid carries over to
        // the file's configuration.
        step.step_params.insert(StepParam::CONN_CONF, LocalFileConnConf(path, cc->ws_uuid).to_dict());
    }
    return out;
}

std::shared_ptr<APIResponse> WorkerService::sql_write(const DataFrame &df, const RelationalConnConf &conf, const WriteStop *stop)
{
    RelationalSource source(conf, m_paths);
    // What the write could not keep comes back as warnings; the answer is still a success. A
    // failure to write leaves as an exception.
    const QStringList losses = source.write(df, conf.target_table_name, stop);
    auto resp = std::make_shared<OPResultResponse>();
    resp->op_result.set_success(QStringLiteral("Wrote %1 rows to %2").arg(df.num_rows()).arg(conf.target_table_name));
    resp->op_result.warnings = losses;
    return resp;
}

} // namespace velmora::worker

namespace velmora::worker {

namespace {
// The Debian packages that bring a kind's ODBC driver, where Debian has one.
QString debian_packages(VMRConn kind) { return kind == VMRConn::MSSQL ? QStringLiteral("tdsodbc") : QString(); }

QString connector_script(VMRConn kind)
{
    const QString name = VMRConnNames::get_name(kind);
    const QString pattern = kind == VMRConn::MSSQL ? QStringLiteral("sql server\\|freetds") : RelationalSource::driver_name(kind);
    const QString pkgs = debian_packages(kind);
    QString s;
    // write_connector_scripts recognises its own earlier scripts by these two lines. Changing
    // their text makes scripts already on disk look like an administrator's, and they are then no
    // longer updated.
    s += QStringLiteral("#!/bin/sh\n# Installs the %1 driver of this Cloud Worker from the machine's own packages; "
                        "nothing is downloaded from elsewhere.\n").arg(name);
    // The match ignores case and, for MSSQL, accepts either name: a driver listed as FreeTDS ends
    // the script with success.
    s += QStringLiteral("if odbcinst -q -d 2>/dev/null | grep -qi '%1'; then\n"
                        "  echo 'The %2 driver is already installed on this Cloud Worker.'\n  exit 0\nfi\n").arg(pattern, name);
    if (pkgs.isEmpty()) {
        s += QStringLiteral("echo 'This machine has no package with the %1 driver. Install its ODBC driver under a name "
                            "holding \"%2\", or use a Cloud Worker that has it.' >&2\nexit 1\n").arg(name, RelationalSource::driver_name(kind));
        return s;
    }
    // sudo -n fails rather than asking for a password, so the script cannot hang where nobody can
    // answer.
    s += QStringLiteral("if [ \"$(id -u)\" -ne 0 ] && ! sudo -n true 2>/dev/null; then\n"
                        "  echo 'Installing the %1 driver needs administrator rights on this machine: "
                        "apt-get install %2' >&2\n  exit 1\nfi\n"
                        "SUDO=\"\"; [ \"$(id -u)\" -ne 0 ] && SUDO=\"sudo -n\"\n"
                        "if $SUDO apt-get install -y %2; then\n  echo 'The %1 driver is installed.'\nelse\n"
                        "  echo 'The %1 driver could not be installed from the packages of this machine.' >&2\n  exit 1\nfi\n")
             .arg(name, pkgs);
    return s;
}
} // namespace

// Best effort: a folder that cannot be made ends the work quietly, and a script that cannot be
// read or written is skipped while the others go on.
void WorkerService::write_connector_scripts() const
{
    const QString dir = m_paths.home() + QStringLiteral("/velmora/connectors");
    try {
        make_folder(dir);
    } catch (const VMRError &) {
        return;
    }
    for (VMRConn kind : all_vmr_conns()) {
        if (!is_extension(kind))
            continue;
        const QString path = dir + QStringLiteral("/install_%1_driver.sh").arg(RelationalSource::driver_name(kind));
        const QByteArray script = connector_script(kind).toUtf8();
        if (QFileInfo::exists(path)) {
            // A script put there by the machine's administrator stays; one an earlier worker
            // wrote (its first two lines are ours) is brought up to date.
            QFile old(path);
            if (!old.open(QIODevice::ReadOnly))
                continue;
            const QByteArray had = old.readAll();
            // Length of the first two lines with their newlines: for "ab\ncd\nef" the first
            // newline is at 2, the next at 5, so head is 6.
            const qsizetype head = script.indexOf('\n', script.indexOf('\n') + 1) + 1;
            if (had == script || !had.startsWith(script.left(head)))
                continue;
        }
        try {
            write_file_atomically(path, script);
        } catch (const VMRError &) {
            continue; // a full disk leaves no half script; the next start writes it
        }
        // Adds the owner's execute right to the rights the file already has, leaving those of
        // group and others as they were.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }
}

} // namespace velmora::worker
