#pragma once

// Listings of a Cloud Worker's folders, page by page. A page's entries can travel packed in
// the answer's bytes instead of as one JSON object each (the worker's own files, where every
// entry shares its folder): the client offers the form in the request, a worker that knows it
// answers in it, and an older worker answers in meta_list as before. A worker that holds the
// listing of a level names it in its first answer, so the client asks for the other pages by
// index, several at once.

#include "core/cloud/api/api_def.h"
#include "core/cloud/api/api_manager.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmoracore::storage_listing {

// The packed form: little-endian; u32 count, the folder (prefix) and the start of every key
// (u32 length in UTF-16 units, then the units), then per entry u8 flags (1 folder, 2 size,
// 4 time), i64 size, i64 modification time in ms since 1970 UTC, the name as above. An
// entry's key is the key start followed by its name; it has no children.
inline const QString PACKED_FORM = QStringLiteral("packed-1");

class PackedPageWriter {
public:
    PackedPageWriter(const QString &prefix, const QString &key_start, qsizetype entries_hint = 0);
    void add(const QString &name, bool is_folder, std::optional<qint64> size, std::optional<qint64> mtime_msecs);
    qsizetype count() const { return m_count; }
    QByteArray finish();

private:
    QByteArray m_bytes;
    quint32 m_count = 0;
};

// Replaces page.meta_list with the entries packed in page.binary when page.meta_form says so;
// false (meta_list left empty) for bytes that are not a whole page of that form, or a form
// this client does not know.
bool unpack_meta_list(GetObjectStorageMetaResponse &page);

// One page: the packed form offered, and read into meta_list. Throws as get_response.
APIResponsePtr get_page(APIManager &api, const WebsClientPtr &client, GetObjectStorageMetaRequest request,
                        const StopCheck &should_stop = {});

// A whole level, or the first page that failed.
struct Level {
    // The level's entries in the worker's order (no token, not truncated); on a failure the
    // failed page, or null when the answer was of another kind.
    std::shared_ptr<GetObjectStorageMetaResponse> response;
    OPResult op_result;
    int pages_requested = 0;
    // should_stop answered true: the level is not complete.
    bool stopped = false;
};

// Pages of a level asked for at once, at most.
constexpr int PAGES_IN_FLIGHT = 4;

// Every page of the level request names, starting where it starts. Pages of a listing the
// worker holds are asked for several at once and put in order; when the worker no longer
// holds it, the rest follows page by page from the last entry received. Throws as get_response.
Level get_level(APIManager &api, const WebsClientPtr &client, const GetObjectStorageMetaRequest &request,
                const StopCheck &should_stop = {});
// The same after its first page (an answer to request).
Level continue_level(APIManager &api, const WebsClientPtr &client, const GetObjectStorageMetaRequest &request,
                     std::shared_ptr<GetObjectStorageMetaResponse> first_page, const StopCheck &should_stop = {});

} // namespace velmoracore::storage_listing
