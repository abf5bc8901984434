#pragma once

// Code generation on the Cloud Worker: a worksheet's steps written as Python for one data
// engine (pandas, Dask, Spark's pandas API, cuDF, dask_cudf), as a notebook, a package whose
// modules' run() give the prepared frame, and a scheduled workflow with a task per worksheet.
// The generated code does what the engine's steps do; it never holds a secret.

#include "core/data/step.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>

namespace velmora::worker {

// A model a prediction step applies: its folder on this worker and the checksum of the model
// file the worker trusts (the exported code loads only a file with that checksum).
struct ModelFiles {
    QString folder;
    QString sha256;
};

struct CodeGenInput {
    QString engine;        // a VMREng name; AUTO is written as pandas
    QStringList template_list;
    QString worksheet_name; // the code-friendly name
    QString export_name;    // the export's name ("*" already removed by the application)
    // The worksheet's steps, the loading step first.
    velmoracore::StepList steps;
    std::optional<velmoracore::Step> export_step;
    std::optional<velmoracore::Step> build_model_step;
    QString dag_flow;
    std::optional<double> schedule_start_ts;
    QString schedule_interval;
    bool save_conn_in_files = true;
    // Credentials asked into their own file (host_url, email, refresh_token); empty: none.
    QVariantMap credentials;
    // The secrets of the worksheet's source (an S3 connection's keys, a database's password),
    // asked into the same file; empty: none.
    QVariantMap source_secrets;
    // The model a prediction step applies; throws ValueError naming the model when it is not
    // on this worker or not one it trusts. Unset: prediction steps are refused.
    std::function<ModelFiles(const velmoracore::Step &)> model_folder;
    // Where a worker file path lies on this machine; throws for one outside the home.
    std::function<QString(const QString &)> resolve_path;
    // The export's folder: one folder per engine is made in it.
    QString export_folder;
};

struct GeneratedFile {
    QString path;
    QByteArray bytes;
    bool owner_only = false;
    // Named in the answer (the credentials file is not: nothing opens it in a browser).
    bool listed = true;
    // A file of a model's folder, copied as it is (not code this worker wrote).
    bool copied = false;
    // The template this file is what the user reads of (JUPYTER: the notebook, PYTHON_LIB: the
    // library's module, AIRFLOW: the workflow); empty for the files that serve them.
    QString view_of;
};

// The files for one worksheet and engine, each module and notebook cell compiled by Python.
// Throws ValueError for a request it cannot write (an unknown engine, a flow that is not a
// flow of names, a step or source the code cannot run, naming it; code that does not compile,
// naming the file and the line), before any file is written.
QList<GeneratedFile> generate_code(const CodeGenInput &in);

// The export name as one file-name component ("export" when nothing is left).
QString export_folder_name(const QString &export_name);

} // namespace velmora::worker
