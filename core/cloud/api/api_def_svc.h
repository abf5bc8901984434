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

} // namespace velmoracore
