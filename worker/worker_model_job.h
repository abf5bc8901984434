#pragma once

#include "core/cloud/api/api_def_model.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>

namespace velmora::worker {

// One model build: its configuration as the status checks report it, where its files go, and
// the stop flag a freed worker process sets.
struct ModelJob {
    mutable QMutex mutex;
    velmoracore::ModelConfig config;
    QString model_dir, progress_path, log_path;
    // Lines of the worker itself, before and after the Python build's own.
    QStringList first_summary, extra_summary;
    QByteArray first_log, extra_log;
    std::atomic<bool> stop{false};
    bool done = false;

    void say(const QString &line, int percent = -1);
    // The build's last line, kept in its log file too: the folder of a build that ended
    // without a model says why.
    void say_last(const QString &line);
    // The configuration with the build's progress and summary so far, its whole log, and
    // whether the build has ended.
    velmoracore::ModelConfig snapshot(QByteArray *log, bool *ended = nullptr) const;
};

// The piece of a build's log from byte from, and the byte the next piece starts at. A log the
// build still writes may end inside a character: that character waits for the next piece,
// which would otherwise start with the rest of it, each half told as a replacement character.
QString log_piece(const QByteArray &log, qint64 from, bool ended, qint64 *next);

class HomePaths;
// The tracking store's folder and a model address's folder, confined to home (ValueError).
QString mlflow_store_in(const HomePaths &paths, const std::optional<QString> &tracking_uri);
QString model_dir_in(const HomePaths &paths, const std::optional<QString> &tracking_uri,
                     const std::optional<QString> &model_uri, const std::optional<QString> &model_json_path);
// The refusal of a model file that carries no mark of this worker and was not let in.
inline const QString MODEL_NOT_BUILT_HERE = QStringLiteral("This model was not built on this Cloud Worker: import it first");
// The SHA-256 of the model file when it may be loaded: it carries this worker's mark in its
// configuration, or it is the file the user trusted (trusted_sha256). Throws ValueError with
// MODEL_NOT_BUILT_HERE otherwise. The loader checks the bytes it loads against it.
QString loadable_model_sha256(const QString &model_path, const QJsonObject &conf, const QString &trusted_sha256);
// Registers the runner of prediction steps on this worker (called once by the service).
void install_node_step_runner(const HomePaths &paths);
// Writes the build as an MLflow experiment run into the file store; fills log_exp_id and
// log_exp_full_final_run_id.
void log_experiment_run(const QString &store, const QString &model_dir, velmoracore::ModelConfig *c,
                        const QJsonObject &result);

} // namespace velmora::worker
