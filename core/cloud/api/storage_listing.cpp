/*
 * Reads one level of object storage through a worker and hands it back as one response, however
 * many pages it took. PackedPageWriter and unpack_meta_list are the two sides of a compact binary
 * page. get_page asks for that form and unpacks it; get_level fetches the first page and
 * continue_level appends the rest, several at once while the worker holds the listing, otherwise
 * one after another. The entries collect in the first page's response, and a Level also tells how
 * many pages were requested and whether the stop check ended the work.
 */
#include "core/cloud/api/storage_listing.h"

#include "core/base/vmr_error.h"

#include <QtEndian>

#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velmoracore::storage_listing {

namespace {

// Bits of an entry's first byte: a file with size and time has 2 + 4 = 6.
enum : quint8 { FOLDER = 1, HAS_SIZE = 2, HAS_TIME = 4 };
// Flags, size, time and name length: 21 bytes, the size of an entry with an empty name.
constexpr qsizetype ENTRY_FIXED_BYTES = 1 + 8 + 8 + 4;

void put_u32(QByteArray &b, quint32 v)
{
    char raw[4];
    qToLittleEndian<quint32>(v, raw);
    b.append(raw, 4);
}

void put_i64(QByteArray &b, qint64 v)
{
    char raw[8];
    qToLittleEndian<qint64>(v, raw);
    b.append(raw, 8);
}

// Length in UTF-16 units, then the units, two bytes each: ab takes 4 + 4 = 8 bytes.
void put_text(QByteArray &b, const QString &s)
{
    put_u32(b, quint32(s.size()));
    const qsizetype at = b.size();
    b.resize(at + 2 * s.size());
    qToLittleEndian<quint16>(s.utf16(), s.size(), b.data() + at);
}

// Reads the packed bytes, every length checked against what is left.
class Cursor {
public:
    // Holds pointers into the array, which must outlive the cursor unchanged.
    explicit Cursor(const QByteArray &b) : m_p(b.constData()), m_end(b.constData() + b.size()) {}
    qsizetype left() const { return m_end - m_p; }
    bool u8(quint8 &v)
    {
        if (left() < 1)
            return false;
        v = quint8(*m_p++);
        return true;
    }
    bool u32(quint32 &v)
    {
        if (left() < 4)
            return false;
        v = qFromLittleEndian<quint32>(m_p);
        m_p += 4;
        return true;
    }
    bool i64(qint64 &v)
    {
        if (left() < 8)
            return false;
        v = qFromLittleEndian<qint64>(m_p);
        m_p += 8;
        return true;
    }
    bool text(QString &s)
    {
        quint32 n = 0;
        // Compared in 64 bits before the string is allocated: a length of 3000000000 needs
        // 6000000000 bytes, which would wrap in 32 bits and could pass.
        if (!u32(n) || qint64(n) * 2 > left())
            return false;
        s = QString(qsizetype(n), Qt::Uninitialized);
        qFromLittleEndian<quint16>(m_p, n, s.data());
        m_p += 2 * qsizetype(n);
        return true;
    }

private:
    const char *m_p;
    const char *m_end;
};

// Covers three cases: no answer, a failed answer, whose own result is kept, and a successful
// answer of another kind, which is turned into a failure.
OPResult failed_page(const APIResponsePtr &answer, const QString &prefix)
{
    OPResult r = answer ? answer->op_result : OPResult::fail(QStringLiteral("The Cloud Worker gave no answer to the listing of ") + prefix);
    if (r.success)
        r = OPResult::fail(QStringLiteral("The Cloud Worker answered the listing of %1 with a %2").arg(prefix, answer->kind()));
    return r;
}

Level failure(Level out, const APIResponsePtr &answer, const QString &prefix)
{
    out.response = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(answer);
    out.op_result = failed_page(answer, prefix);
    return out;
}

Level complete(Level out, std::shared_ptr<GetObjectStorageMetaResponse> whole)
{
    // These fields describe the first page only; cleared, the response reads as one untruncated
    // page.
    whole->is_truncated = false;
    whole->next_token.reset();
    whole->listing_id.reset();
    whole->total_entries.reset();
    // Copied before the move below, which leaves whole null.
    out.op_result = whole->op_result;
    out.response = std::move(whole);
    return out;
}

} // namespace

PackedPageWriter::PackedPageWriter(const QString &prefix, const QString &key_start, qsizetype entries_hint)
{
    // The 12 bytes are the count and two text lengths. An entry is guessed at 21 + 40 bytes, so a
    // name of 20 units; a wrong hint costs only a reallocation or spare memory.
    m_bytes.reserve(12 + 2 * (prefix.size() + key_start.size()) + entries_hint * (ENTRY_FIXED_BYTES + 40));
    put_u32(m_bytes, 0); // the count, written by finish
    put_text(m_bytes, prefix);
    put_text(m_bytes, key_start);
}

void PackedPageWriter::add(const QString &name, bool is_folder, std::optional<qint64> size, std::optional<qint64> mtime_msecs)
{
    // Size and time are written even when unknown, as 0, so entries keep one layout; the flag
    // tells an empty file from an unknown size.
    m_bytes.append(char((is_folder ? FOLDER : 0) | (size ? HAS_SIZE : 0) | (mtime_msecs ? HAS_TIME : 0)));
    put_i64(m_bytes, size.value_or(0));
    put_i64(m_bytes, mtime_msecs.value_or(0));
    put_text(m_bytes, name);
    ++m_count;
}

QByteArray PackedPageWriter::finish()
{
    // Fills in the four bytes the constructor set aside. The buffer is moved out, so this comes
    // last, after the final add.
    qToLittleEndian<quint32>(m_count, m_bytes.data());
    return std::move(m_bytes);
}

bool unpack_meta_list(GetObjectStorageMetaResponse &page)
{
    // A page without a form is left as it is, so calling this again after success does nothing.
    if (!page.meta_form)
        return true;
    page.meta_list.clear();
    if (*page.meta_form != PACKED_FORM)
        return false;
    Cursor c(page.binary);
    quint32 count = 0;
    QString prefix, key_start;
    // The count is checked against the smallest entry before reserve: 1000000 entries need at
    // least 21000000 bytes, so a short page cannot ask for a huge list.
    if (!c.u32(count) || !c.text(prefix) || !c.text(key_start) || qint64(count) * ENTRY_FIXED_BYTES > c.left())
        return false;
    QList<ObjectStorageMeta> list;
    list.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        quint8 flags = 0;
        qint64 size = 0, msecs = 0;
        ObjectStorageMeta m;
        if (!c.u8(flags) || !c.i64(size) || !c.i64(msecs) || !c.text(m.name))
            return false;
        m.key.reserve(key_start.size() + m.name.size());
        // The common start is sent once per page: a/b/ with c.txt gives a/b/c.txt.
        m.key.append(key_start).append(m.name);
        m.prefix = prefix; // shared, not copied
        m.is_folder = flags & FOLDER;
        if (flags & HAS_SIZE)
            m.size = size;
        if (flags & HAS_TIME)
            m.last_modified = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
        list.append(std::move(m));
    }
    // Left-over bytes mean the page was misread. The list is handed over only after this check, so
    // a refused page does not show part of its entries.
    if (c.left() != 0)
        return false;
    page.meta_list = std::move(list);
    page.meta_form.reset();
    page.binary = QByteArray();
    return true;
}

APIResponsePtr get_page(APIManager &api, const WebsClientPtr &client, GetObjectStorageMetaRequest request,
                        const StopCheck &should_stop)
{
    request.meta_form = PACKED_FORM;
    APIResponsePtr answer = api.get_response(client, request, std::nullopt, should_stop);
    // page and answer share one object, so the failure set here is what the caller sees in answer.
    if (auto page = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(answer); page && !unpack_meta_list(*page))
        page->op_result = OPResult::fail(QStringLiteral("The Cloud Worker sent a listing of %1 that cannot be read").arg(request.prefix));
    return answer;
}

Level get_level(APIManager &api, const WebsClientPtr &client, const GetObjectStorageMetaRequest &request,
                const StopCheck &should_stop)
{
    if (should_stop && should_stop())
        return Level{.stopped = true};
    GetObjectStorageMetaRequest first = request;
    const APIResponsePtr answer = get_page(api, client, first);
    auto page = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(answer);
    if (!page || !page->op_result.success)
        return failure(Level{.pages_requested = 1}, answer, request.prefix);
    Level out = continue_level(api, client, request, std::move(page), should_stop);
    // continue_level counts only its own requests; the first page is added here.
    ++out.pages_requested;
    return out;
}

// Appends to the caller's first page in place. should_stop may be called from several threads at
// once. It is asked before each page, so pages already under way are still waited for.
Level continue_level(APIManager &api, const WebsClientPtr &client, const GetObjectStorageMetaRequest &request,
                     std::shared_ptr<GetObjectStorageMetaResponse> whole, const StopCheck &should_stop)
{
    Level out;
    if (!whole || !whole->op_result.success)
        return failure(out, whole, request.prefix);
    const auto stop = [&] { return should_stop && should_stop(); };
    std::optional<QString> token = whole->is_truncated ? whole->next_token : std::nullopt;

    // Pages of a listing the worker holds: by index, PAGES_IN_FLIGHT at a time.
    const qint64 step = whole->meta_list.size();
    if (token && whole->listing_id && whole->total_entries && step > 0 && *whole->total_entries > step) {
        const qint64 total = *whole->total_entries;
        // Pages after the first, rounded up: 2500 entries by 1000 give 2499 / 1000 = 2, starting
        // at 1000 and 2000.
        const qsizetype pages = qsizetype((total - step + step - 1) / step);
        struct Slot {
            APIResponsePtr answer;
            std::exception_ptr error;
            bool asked = false;
        };
        // A thread writes only the slot whose index it drew, and the slots are read after the
        // joins, so they need no lock.
        std::vector<Slot> slots(pages);
        std::atomic<qsizetype> next{0};
        std::atomic<bool> halt{false};
        std::atomic<int> asked{0};
        auto loop = [&] {
            while (!halt) {
                const qsizetype i = next.fetch_add(1);
                if (i >= pages)
                    return;
                if (stop()) {
                    halt = true;
                    return;
                }
                GetObjectStorageMetaRequest req = request;
                req.starting_token.reset();
                req.listing_id = whole->listing_id;
                req.starting_index = step * (i + 1);
                req.max_size = int(step);
                Slot &s = slots[std::size_t(i)];
                s.asked = true;
                ++asked;
                try {
                    s.answer = get_page(api, client, req);
                    if (!s.answer || !s.answer->op_result.success)
                        halt = true;
                } catch (...) {
                    // An exception leaving a thread would end the program, so it is kept and
                    // thrown again on the calling thread.
                    s.error = std::current_exception();
                    halt = true;
                }
            }
        };
        std::vector<std::thread> helpers;
        try {
            // Starts at 1 because the calling thread runs the loop too: 2 pages need one helper.
            for (qsizetype i = 1; i < std::min<qsizetype>(PAGES_IN_FLIGHT, pages); ++i)
                helpers.emplace_back(loop);
        } catch (const std::system_error &) {
            // Fewer helpers (the system made no more): the pages still all come, and the ones
            // made are joined rather than destroyed running, which would end the program.
        }
        loop();
        for (auto &t : helpers)
            t.join();
        out.pages_requested += asked;
        whole->meta_list.reserve(qsizetype(total));
        bool expired = false;
        for (qsizetype i = 0; i < pages; ++i) {
            Slot &s = slots[std::size_t(i)];
            // Indexes are drawn in rising order, so a failed page is met before those its halt
            // left unasked. An unasked slot found first therefore means the stop check.
            if (!s.asked) {
                out.stopped = true;
                return out;
            }
            if (s.error)
                std::rethrow_exception(s.error);
            auto page = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(s.answer);
            if (page && !page->op_result.success && page->listing_expired) {
                expired = true;
                // The pages before this one are kept. Later ones are dropped even if they arrived,
                // as the listing by name must follow on without a gap.
                break;
            }
            if (!page || !page->op_result.success)
                return failure(out, s.answer, request.prefix);
            const qint64 expected = std::min(step, total - step * (i + 1));
            // A short or long page would shift the entries after it. With 2500 by 1000 the last
            // page must bring min(1000, 2500 - 2000) = 500.
            if (page->meta_list.size() != expected) {
                page->op_result = OPResult::fail(QStringLiteral("The Cloud Worker sent a page of %1 out of step").arg(request.prefix));
                return failure(out, page, request.prefix);
            }
            whole->meta_list.append(std::move(page->meta_list));
            token = page->is_truncated ? page->next_token : std::nullopt;
        }
        if (!expired)
            return complete(std::move(out), std::move(whole));
        // The worker let the listing go: the rest by name, after the last entry received.
        token = whole->meta_list.last().name;
    }

    // Page by page, each after the last entry of the one before.
    GetObjectStorageMetaRequest req = request;
    // The held listing is no longer used: the position now comes from the token alone.
    req.listing_id.reset();
    req.starting_index.reset();
    while (token && !token->isEmpty()) {
        if (stop()) {
            out.stopped = true;
            return out;
        }
        // Asking with the same token again could loop without end.
        if (req.starting_token == token)
            throw InternalError(QStringLiteral("The Cloud Worker repeated a page of %1").arg(request.prefix));
        req.starting_token = token;
        const APIResponsePtr answer = get_page(api, client, req);
        ++out.pages_requested;
        auto page = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(answer);
        if (!page || !page->op_result.success)
            return failure(out, answer, request.prefix);
        whole->meta_list.append(std::move(page->meta_list));
        token = page->is_truncated ? page->next_token : std::nullopt;
    }
    return complete(std::move(out), std::move(whole));
}

} // namespace velmoracore::storage_listing
