#pragma once

// Records of the Cloud Worker service itself (not of one worker process). Same JSON
// mechanism as api_def.h; make_api_record knows them.

#include "core/cloud/api/api_def.h"

namespace velmoracore {

// The service's log. log_worker_id 0 asks for the whole service's log; another id for the
// lines of that worker process only.
class ViewLogsRequest : public APIRequest {
    VMR_API_RECORD(ViewLogsRequest, APIRequest, 1)
    int log_worker_id = 0;
    VMR_FIELDS(log_worker_id)
};
class ViewLogsResponse : public APIResponse {
    VMR_API_RECORD(ViewLogsResponse, APIResponse, 1)
    QString logs;
    // Lines dropped from the front since the service started (the log keeps the newest).
    qint64 dropped_lines = 0;
    VMR_FIELDS(logs, dropped_lines)
};

// Gets a known web service ("jupyter_lab", "mlflow") running on the Cloud Worker, starting it
// when it is not (one instance per service and worker), bound to loopback on a free port.
// start_args are extra command-line arguments; backend_store_uri (MLflow's database text, which
// may hold a password) reaches the service through its environment, never its command line.
class GetKnownServiceRequest : public APIRequest {
    VMR_API_RECORD(GetKnownServiceRequest, APIRequest, 1)
    QString svc_name;
    QStringList start_args;
    QString backend_store_uri;
    bool auto_start_after_failure = false;
    VMR_FIELDS(svc_name, start_args, backend_store_uri, auto_start_after_failure)
};
// The service's port on the worker and its options ("token" for Jupyter).
class GetKnownServiceResponse : public APIResponse {
    VMR_API_RECORD(GetKnownServiceResponse, APIResponse, 1)
    int port = 0;
    QVariantMap options;
    VMR_FIELDS(port, options)
};

// Copies one file between the worker's home and S3 with the worker's S3 client: to S3 the file
// at node_path becomes the object tree_key ("bucket/key"), from S3 the object is written to
// node_path, whole or not at all. conn_conf is the S3 connection's worker dictionary.
class S3FileTransferRequest : public APIRequest {
    VMR_API_RECORD(S3FileTransferRequest, APIRequest, 1)
    QVariantMap conn_conf;
    QString node_path;
    QString tree_key;
    bool to_s3 = true;
    VMR_FIELDS(conn_conf, node_path, tree_key, to_s3)
};

} // namespace velmoracore
