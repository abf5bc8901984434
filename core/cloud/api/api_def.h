#pragma once

// The request and response records sent to and from a Cloud Worker. Each record travels as
// one JSON text message {"kind", "version", fields...}; a data frame or a file chunk goes
// beside it as a binary message (see WebsClient), never as JSON text.

#include "core/base/op_result.h"
#include "core/cloud/api/api_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace velmoracore {

class APIRecord {
public:
    virtual ~APIRecord() = default;
    virtual QString kind() const = 0;
    virtual int current_version() const = 0;
    // Fields plus "kind" and "version".
    virtual QJsonObject to_json() const = 0;
    // Reads the fields present; the others keep their defaults.
    virtual void read_json(const QJsonObject &obj) = 0;
    // The version the record was read with (the current one for a record made here).
    int version = 0;
    // Bytes that travel beside the record (Parquet data frame, file chunk); not in to_json.
    QByteArray binary;
    // The received message that binary points into, when binary is a view of it.
    QByteArray binary_storage;

    // A short text form for logs: the kind only, so no secret or parameter is ever logged.
    QString to_string() const { return kind(); }

    template <class V>
    void visit(V &)
    {
    }
};

class APIRequest : public APIRecord {};

class APIResponse : public APIRecord {
public:
    OPResult op_result;
    template <class V>
    void visit(V &v)
    {
        v("op_result", op_result);
    }
};

using APIRequestPtr = std::shared_ptr<APIRequest>;
using APIResponsePtr = std::shared_ptr<APIResponse>;

#define VMR_API_RECORD(Name, Base, Version)                                                  \
public:                                                                                      \
    static inline const QString KIND = QStringLiteral(#Name);                                \
    static constexpr int VERSION = Version;                                                  \
    Name() { version = VERSION; }                                                            \
    QString kind() const override { return KIND; }                                           \
    int current_version() const override { return VERSION; }                                 \
    QJsonObject to_json() const override                                                     \
    {                                                                                        \
        api_json::Writer w;                                                                  \
        const_cast<Name *>(this)->visit(w);                                                  \
        w.obj.insert(QStringLiteral("kind"), KIND);                                          \
        w.obj.insert(QStringLiteral("version"), VERSION);                                    \
        return w.obj;                                                                        \
    }                                                                                        \
    void read_json(const QJsonObject &obj) override                                          \
    {                                                                                        \
        api_json::Reader r(obj);                                                             \
        visit(r);                                                                            \
        version = obj.value(QStringLiteral("version")).toInt(1);                             \
    }                                                                                        \
    template <class V>                                                                       \
    void visit(V &v)                                                                         \
    {                                                                                        \
        Base::visit(v);                                                                      \
        visit_fields(v);                                                                     \
    }                                                                                        \

// Lists a record's fields once, by name: VMR_FIELDS(a, b, c).
#define VMR_FIELD_1(f) v(#f, f);
#define VMR_FE_1(f) VMR_FIELD_1(f)
#define VMR_FE_2(f, ...) VMR_FIELD_1(f) VMR_FE_1(__VA_ARGS__)
#define VMR_FE_3(f, ...) VMR_FIELD_1(f) VMR_FE_2(__VA_ARGS__)
#define VMR_FE_4(f, ...) VMR_FIELD_1(f) VMR_FE_3(__VA_ARGS__)
#define VMR_FE_5(f, ...) VMR_FIELD_1(f) VMR_FE_4(__VA_ARGS__)
#define VMR_FE_6(f, ...) VMR_FIELD_1(f) VMR_FE_5(__VA_ARGS__)
#define VMR_FE_7(f, ...) VMR_FIELD_1(f) VMR_FE_6(__VA_ARGS__)
#define VMR_FE_8(f, ...) VMR_FIELD_1(f) VMR_FE_7(__VA_ARGS__)
#define VMR_FE_9(f, ...) VMR_FIELD_1(f) VMR_FE_8(__VA_ARGS__)
#define VMR_FE_10(f, ...) VMR_FIELD_1(f) VMR_FE_9(__VA_ARGS__)
#define VMR_FE_11(f, ...) VMR_FIELD_1(f) VMR_FE_10(__VA_ARGS__)
#define VMR_FE_12(f, ...) VMR_FIELD_1(f) VMR_FE_11(__VA_ARGS__)
#define VMR_FE_13(f, ...) VMR_FIELD_1(f) VMR_FE_12(__VA_ARGS__)
#define VMR_FE_14(f, ...) VMR_FIELD_1(f) VMR_FE_13(__VA_ARGS__)
#define VMR_FE_15(f, ...) VMR_FIELD_1(f) VMR_FE_14(__VA_ARGS__)
#define VMR_FE_16(f, ...) VMR_FIELD_1(f) VMR_FE_15(__VA_ARGS__)
#define VMR_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, NAME, ...) NAME
#define VMR_FIELDS(...)                                                                      \
    template <class V>                                                                       \
    void visit_fields(V &v)                                                                  \
    {                                                                                        \
        VMR_FE_PICK(__VA_ARGS__, VMR_FE_16, VMR_FE_15, VMR_FE_14, VMR_FE_13, VMR_FE_12, VMR_FE_11, \
                    VMR_FE_10, VMR_FE_9, VMR_FE_8, VMR_FE_7, VMR_FE_6, VMR_FE_5, VMR_FE_4, VMR_FE_3,  \
                    VMR_FE_2, VMR_FE_1)(__VA_ARGS__)                                         \
    }
#define VMR_NO_FIELDS                                                                        \
    template <class V>                                                                       \
    void visit_fields(V &)                                                                   \
    {                                                                                        \
    }

// ---------------------------------------------------------------- nested records

enum class StorageMetaChildrenLoadStatus { NOT_LOADED, LOADED, PARTIALLY_LOADED };
QJsonValue to_jv(StorageMetaChildrenLoadStatus s);
void from_jv(const QJsonValue &j, StorageMetaChildrenLoadStatus &s);

// One file or folder of a storage listing.
class ObjectStorageMeta {
public:
    QString name;
    QString key;    // the full path
    QString prefix; // the folder holding it
    std::optional<qint64> size;
    bool is_folder = false;
    std::optional<QDateTime> last_modified;
    StorageMetaChildrenLoadStatus children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
    QList<ObjectStorageMeta> children;
    template <class V>
    void visit(V &v)
    {
        v("name", name);
        v("key", key);
        v("prefix", prefix);
        v("size", size);
        v("is_folder", is_folder);
        v("last_modified", last_modified);
        v("children_loaded", children_loaded);
        v("children", children);
    }
};

// Rows sampled for a preview against the whole file.
class SelectionStats {
public:
    qint64 sample_rows = 0;
    std::optional<qint64> total_rows;
    std::optional<qint64> total_size_in_bytes;
    // total_rows is scaled from the rows read, not the file's count (absent: counted).
    bool total_rows_estimated = false;
    template <class V>
    void visit(V &v)
    {
        v("sample_rows", sample_rows);
        v("total_rows", total_rows);
        v("total_size_in_bytes", total_size_in_bytes);
        v("total_rows_estimated", total_rows_estimated);
    }
};

class FileStatus {
public:
    QString file_path;
    qint64 file_size = 0;
    bool is_folder = false;
    std::optional<QDateTime> last_modified;
    template <class V>
    void visit(V &v)
    {
        v("file_path", file_path);
        v("file_size", file_size);
        v("is_folder", is_folder);
        v("last_modified", last_modified);
    }
};

// ---------------------------------------------------------------- worker processes

// Starts a worker process (one worksheet) on the Cloud Worker.
class CreateWorkerRequest : public APIRequest {
    VMR_API_RECORD(CreateWorkerRequest, APIRequest, 1)
    VMR_NO_FIELDS
};
class CreateWorkerResponse : public APIResponse {
    VMR_API_RECORD(CreateWorkerResponse, APIResponse, 1)
    int worker_id = -1;
    QString worker_uuid;
    QString home_path;
    QString worker_version;
    // The worker takes file chunks and frames on its bulk road (absent: an older worker).
    bool bulk_road = false;
    VMR_FIELDS(worker_id, worker_uuid, home_path, worker_version, bulk_road)
};

class KillWorkerRequest : public APIRequest {
    VMR_API_RECORD(KillWorkerRequest, APIRequest, 1)
    int kill_worker_id = -1;
    std::optional<QString> worker_uuid;
    VMR_FIELDS(kill_worker_id, worker_uuid)
};

class HeartBeatRequest : public APIRequest {
    VMR_API_RECORD(HeartBeatRequest, APIRequest, 1)
    VMR_NO_FIELDS
};
class HeartBeatResponse : public APIResponse {
    VMR_API_RECORD(HeartBeatResponse, APIResponse, 1)
    bool busy = false;
    VMR_FIELDS(busy)
};

// Ends what still runs of the sender's request of that id (a database read: on its server).
// A request unknown, finished or sent on another connection is left as it is.
class CancelRequest : public APIRequest {
    VMR_API_RECORD(CancelRequest, APIRequest, 1)
    qint64 cancel_request_id = -1;
    VMR_FIELDS(cancel_request_id)
};

// The machine's figures for the Cloud Worker records.
class GetSystemStatRequest : public APIRequest {
    VMR_API_RECORD(GetSystemStatRequest, APIRequest, 1)
    VMR_NO_FIELDS
};
class GetSystemStatResponse : public APIResponse {
    VMR_API_RECORD(GetSystemStatResponse, APIResponse, 1)
    std::optional<double> free_mem_percentage;
    std::optional<double> disk_free_percentage;
    std::optional<int> free_workers;
    QList<int> worker_id_list;
    QString home_path;
    QString worker_version;
    // The machine's memory in bytes and processors, from the kernel's figures.
    std::optional<qint64> total_mem_bytes;
    std::optional<qint64> free_mem_bytes;
    std::optional<int> cpu_count;
    std::optional<int> gpu_count;
    // The service process that serves every id of worker_id_list: its id and resident memory.
    std::optional<qint64> process_id;
    std::optional<qint64> process_rss_bytes;
    // The disk of the worker's home in bytes, and how many worker processes it serves at most.
    std::optional<qint64> disk_total_bytes;
    std::optional<qint64> disk_free_bytes;
    std::optional<int> max_workers;
    VMR_FIELDS(free_mem_percentage, disk_free_percentage, free_workers, worker_id_list, home_path, worker_version,
               total_mem_bytes, free_mem_bytes, cpu_count, gpu_count, process_id, process_rss_bytes, disk_total_bytes,
               disk_free_bytes, max_workers)
};

// ---------------------------------------------------------------- worksheet

// Loads the worksheet's source on the worker (the connection and engine in dictionary form).
class LoadWSRequest : public APIRequest {
    VMR_API_RECORD(LoadWSRequest, APIRequest, 1)
    QVariantMap conn_conf;
    QVariantMap eng_conf;
    std::optional<QString> sampling_method;
    std::optional<qint64> sample_size;
    VMR_FIELDS(conn_conf, eng_conf, sampling_method, sample_size)
};

class RunStepsRequest : public APIRequest {
    VMR_API_RECORD(RunStepsRequest, APIRequest, 1)
    QVariantList step_dict_list;
    bool reset_steps = false;
    VMR_FIELDS(step_dict_list, reset_steps)
};

class GetWSStateRequest : public APIRequest {
    VMR_API_RECORD(GetWSStateRequest, APIRequest, 1)
    VMR_NO_FIELDS
};
class GetWSStateResponse : public APIResponse {
    VMR_API_RECORD(GetWSStateResponse, APIResponse, 1)
    bool busy = false;
    QVariantList step_dict_list;
    std::optional<QStringList> async_op_issues_json_list;
    qint64 total_rows = 0;
    qint64 total_cols = 0;
    // Whether the worker's load of the source left rows out (a read that stopped at its count,
    // a sample), and the source's rows when it counted them. An older worker sends neither.
    std::optional<bool> source_rows_left_out;
    std::optional<qint64> source_rows;
    VMR_FIELDS(busy, step_dict_list, async_op_issues_json_list, total_rows, total_cols, source_rows_left_out, source_rows)
};

// The answer to it is a GetDFResponse whose binary holds the rows in Parquet form.
class GetDFRequest : public APIRequest {
    VMR_API_RECORD(GetDFRequest, APIRequest, 1)
    std::optional<QString> sampling_method;
    std::optional<qint64> sample_size_app;
    VMR_FIELDS(sampling_method, sample_size_app)
};
class GetDFResponse : public APIResponse {
    VMR_API_RECORD(GetDFResponse, APIResponse, 1)
    qint64 total_rows = 0;
    qint64 sample_rows = 0;
    VMR_FIELDS(total_rows, sample_rows)
};

// Statistics of one column of the worksheet on the worker.
class GetColStatsRequest : public APIRequest {
    VMR_API_RECORD(GetColStatsRequest, APIRequest, 1)
    QString col_name;
    VMR_FIELDS(col_name)
};
class GetColStatsResponse : public APIResponse {
    VMR_API_RECORD(GetColStatsResponse, APIResponse, 1)
    QVariantMap col_stats;
    VMR_FIELDS(col_stats)
};

class ExportDataRequest : public APIRequest {
    VMR_API_RECORD(ExportDataRequest, APIRequest, 1)
    std::optional<QVariantMap> source_conn_conf;
    QVariantMap conn_conf;
    QVariantMap eng_conf;
    std::optional<QVariantList> step_dict_list;
    VMR_FIELDS(source_conn_conf, conn_conf, eng_conf, step_dict_list)
};

class TestCodeRequest : public APIRequest {
    VMR_API_RECORD(TestCodeRequest, APIRequest, 1)
    std::optional<QString> sampling_method;
    std::optional<qint64> sample_size;
    QString code_block_encoded; // Base64 of the code's UTF-8 bytes
    bool is_sql = false;
    std::optional<QString> sql_table_name;
    VMR_FIELDS(sampling_method, sample_size, code_block_encoded, is_sql, sql_table_name)
};
// The result's frame travels in binary in Parquet form (its types kept); test_result_csv_b
// is the CSV text of workers that send no frame.
class TestCodeResponse : public APIResponse {
    VMR_API_RECORD(TestCodeResponse, APIResponse, 1)
    QString test_result_csv_b; // Base64 of UTF-8 CSV text
    VMR_FIELDS(test_result_csv_b)
};

// ---------------------------------------------------------------- files

class PreviewRequest : public APIRequest {
    VMR_API_RECORD(PreviewRequest, APIRequest, 1)
    QVariantMap conn_conf;
    qint64 preview_rows = 100;
    VMR_FIELDS(conn_conf, preview_rows)
};
class PreviewResponse : public APIResponse {
    VMR_API_RECORD(PreviewResponse, APIResponse, 1)
    std::optional<QString> csv_str;
    std::optional<QString> preview_text;
    std::optional<SelectionStats> selection_stats;
    VMR_FIELDS(csv_str, preview_text, selection_stats)
};

class RunScriptRequest : public APIRequest {
    VMR_API_RECORD(RunScriptRequest, APIRequest, 1)
    QString script_path;
    bool run_as_sudo = false;
    bool wait_for_end = true;
    VMR_FIELDS(script_path, run_as_sudo, wait_for_end)
};
class RunScriptResponse : public APIResponse {
    VMR_API_RECORD(RunScriptResponse, APIResponse, 1)
    std::optional<QString> std_out;
    std::optional<QString> std_err;
    std::optional<int> exit_code;
    VMR_FIELDS(std_out, std_err, exit_code)
};

class GetObjectStorageMetaRequest : public APIRequest {
    VMR_API_RECORD(GetObjectStorageMetaRequest, APIRequest, 1)
    QVariantMap conn_conf;
    QString prefix;
    int max_size = 1000;
    std::optional<QString> starting_token;
    std::optional<QString> element_uuid;
    // The packed form of the entries the client reads (storage_listing.h); a worker that
    // does not know it answers in meta_list as before.
    std::optional<QString> meta_form;
    // A page of a listing the worker holds (listing_id of an earlier answer), by the index of
    // its first entry: such pages may be asked for several at once. Takes the place of
    // starting_token.
    std::optional<QString> listing_id;
    std::optional<qint64> starting_index;
    VMR_FIELDS(conn_conf, prefix, max_size, starting_token, element_uuid, meta_form, listing_id, starting_index)
};
class GetObjectStorageMetaResponse : public APIResponse {
    VMR_API_RECORD(GetObjectStorageMetaResponse, APIResponse, 1)
    QList<ObjectStorageMeta> meta_list;
    // Set when the listing was cut: ask again with it as starting_token for the rest.
    std::optional<QString> next_token;
    bool is_truncated = false;
    std::optional<QString> element_uuid;
    // Set when the entries travel in binary in that form instead of in meta_list.
    std::optional<QString> meta_form;
    // The listing the worker holds for pages by index, and how many entries it has.
    std::optional<QString> listing_id;
    std::optional<qint64> total_entries;
    // A page by index of a listing the worker no longer holds (continue by starting_token).
    bool listing_expired = false;
    VMR_FIELDS(meta_list, next_token, is_truncated, element_uuid, meta_form, listing_id, total_entries, listing_expired)
};

class CreateFolderRequest : public APIRequest {
    VMR_API_RECORD(CreateFolderRequest, APIRequest, 1)
    QString full_path;
    QVariantMap conn_conf;
    VMR_FIELDS(full_path, conn_conf)
};

class DeleteKeysRequest : public APIRequest {
    VMR_API_RECORD(DeleteKeysRequest, APIRequest, 1)
    QStringList keys;
    bool delete_sub_keys = false;
    QVariantMap conn_conf;
    VMR_FIELDS(keys, delete_sub_keys, conn_conf)
};

class GetFileStatusRequest : public APIRequest {
    VMR_API_RECORD(GetFileStatusRequest, APIRequest, 1)
    QStringList node_path_list;
    bool recursive = false;
    VMR_FIELDS(node_path_list, recursive)
};
class GetFileStatusResponse : public APIResponse {
    VMR_API_RECORD(GetFileStatusResponse, APIResponse, 1)
    QList<FileStatus> file_status_list;
    VMR_FIELDS(file_status_list)
};

// One chunk of a file sent to the worker (the bytes in binary). The file is written under a
// temporary name and renamed when the last chunk arrives.
class SendFileChunkRequest : public APIRequest {
    VMR_API_RECORD(SendFileChunkRequest, APIRequest, 1)
    QString node_path;
    QString transfer_id;
    qint64 offset = 0;
    qint64 total_size = 0;
    bool is_last = false;
    VMR_FIELDS(node_path, transfer_id, offset, total_size, is_last)
};

// One chunk of a file on the worker; the answer's binary holds the bytes.
class GetFileChunkRequest : public APIRequest {
    VMR_API_RECORD(GetFileChunkRequest, APIRequest, 1)
    QString node_path;
    qint64 offset = 0;
    qint64 chunk_size = 1 << 20;
    VMR_FIELDS(node_path, offset, chunk_size)
};
class GetFileChunkResponse : public APIResponse {
    VMR_API_RECORD(GetFileChunkResponse, APIResponse, 1)
    qint64 offset = 0;
    qint64 total_size = 0;
    bool is_last = false;
    VMR_FIELDS(offset, total_size, is_last)
};

// The generic answer: an operation result only.
class OPResultResponse : public APIResponse {
    VMR_API_RECORD(OPResultResponse, APIResponse, 1)
    VMR_NO_FIELDS
};

// A new record of the kind named, or null for an unknown kind.
std::shared_ptr<APIRecord> make_api_record(const QString &kind);
// Reads a record from its JSON form; null when the kind is unknown.
std::shared_ptr<APIRecord> api_record_from_json(const QJsonObject &obj);

} // namespace velmoracore
