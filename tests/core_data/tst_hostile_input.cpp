// Crafted Parquet and worksheet files: pages and members that expand beyond what they declare,
// declare more than the file can hold, duplicate members and members of the wrong JSON type.
// Each is refused with a message naming the limit, within bounded memory.

#include "core/base/private_folders.h"
#include "support/peer_missing.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/data_frame.h"
#include "core/data/io/parquet.h"
#include "core/data/io/parquet_codec.h"
#include "core/data/io/parquet_meta.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include "support/sanitized.h"
#include "support/test_waits.h"

#include <zlib.h>

#include <functional>

using namespace velmoracore;

namespace {

// Peak resident memory of this process so far.
qint64 peak_memory_bytes() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Resident memory of this process now.
qint64 resident_bytes() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Starts the peak over from what the process holds now; false where the kernel cannot.
bool reset_peak_memory() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// An xlsx read under a read budget that is expected to be refused: the refusal's text and how
// far the process grew past where it was (known when the peak could be reset).
struct RefusedRead {
    QString message;
    qint64 grew = 0;
    bool peak_known = false;
};
RefusedRead read_xlsx_under_budget(const QString &path, qint64 budget) {
    velmoracore::set_reader_memory_budget(budget);
    RefusedRead r;
    r.peak_known = reset_peak_memory();
    const qint64 before = resident_bytes();
    try {
        velmoracore::read_xlsx(path, QString());
    } catch (const velmoracore::VMRError &e) {
        r.message = e.message();
    }
    r.grew = peak_memory_bytes() - before;
    velmoracore::set_reader_memory_budget(0);
    return r;
}

#if VELMORA_SANITIZED
// A sanitizer shadows every allocation and keeps freed memory in quarantine (256 MB by
// default): its process holds more than the reader does, and a single read cannot be told
// apart from what came before.
constexpr bool SANITIZED = true;
constexpr qint64 SANITIZER_SLACK = qint64(320) << 20;
#else
constexpr bool SANITIZED = false;
constexpr qint64 SANITIZER_SLACK = 0;
#endif

// Whatever a crafted file makes the reader do, the process never holds more than this.
constexpr qint64 PEAK_LIMIT = (qint64(512) << 20) + SANITIZER_SLACK;

void put_u16(QByteArray &b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); }
void put_u32(QByteArray &b, quint32 v) {
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}

// A Zstandard frame: `head` as it is, then RLE blocks of `size` copies of `byte` in about
// size / 32768 bytes.
QByteArray zstd_rle_frame(qint64 size, char byte = 0, const QByteArray &head = {}) {
    QByteArray f;
    put_u32(f, 0xFD2FB528u);
    f.append(char(0x00)); // no content size, no checksum, not single segment
    f.append(char(0x38)); // window of 128 KB
    if (!head.isEmpty()) {
        const quint32 header = quint32(head.size()) << 3; // raw block, not the last
        f.append(char(header & 0xff)).append(char((header >> 8) & 0xff)).append(char((header >> 16) & 0xff));
        f += head;
    }
    constexpr qint64 BLOCK = 128 * 1024;
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min(left, BLOCK);
        left -= n;
        const quint32 header = quint32(n) << 3 | 1u << 1 | (left == 0 ? 1u : 0u);
        f.append(char(header & 0xff)).append(char((header >> 8) & 0xff)).append(char((header >> 16) & 0xff));
        f.append(byte);
    }
    return f;
}

// Deflates `size` copies of `byte` a block at a time (raw deflate, or gzip).
QByteArray deflate_repeated(qint64 size, char byte, bool gzip) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, gzip ? 16 + MAX_WBITS : -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const QByteArray block(1 << 20, byte);
    QByteArray out;
    QByteArray buf(1 << 16, 0);
    for (qint64 left = size; left > 0 || zs.avail_in > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        left -= n;
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
        zs.avail_in = uInt(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf.data());
            zs.avail_out = uInt(buf.size());
            rc = deflate(&zs, flush);
            out.append(buf.constData(), buf.size() - qsizetype(zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&zs);
    return out;
}

quint32 crc_of(const QByteArray &b) { return quint32(crc32(0, reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size()))); }

// One column, one row group, one page, with the page's and the chunk's sizes as given.
struct PageSpec {
    pq::PhysicalType type = pq::PhysicalType::INT64;
    pq::Codec codec = pq::Codec::ZSTD;
    std::int32_t num_values = 10;
    std::int64_t declared = 0;       // the page's uncompressed size
    std::int64_t chunk_declared = -1; // the chunk's uncompressed size (-1: as the page)
    QByteArray data;                 // the page's bytes as stored
    pq::Repetition repetition = pq::Repetition::REQUIRED;
};

QByteArray parquet_file(const PageSpec &p) {
    pq::PageHeader h;
    h.type = pq::PageType::DATA_PAGE;
    h.uncompressed_page_size = std::int32_t(p.declared);
    h.compressed_page_size = std::int32_t(p.data.size());
    pq::DataPageHeader dh;
    dh.num_values = p.num_values;
    h.data_page_header = dh;
    pq::ThriftCompactWriter hw;
    pq::encode_page_header(hw, h);
    QByteArray file("PAR1");
    const std::int64_t start = file.size();
    file += QByteArray::fromStdString(hw.buffer());
    file += p.data;

    pq::FileMetaData meta;
    meta.num_rows = p.num_values;
    pq::SchemaElement root, leaf;
    root.name = "schema";
    root.num_children = 1;
    leaf.name = "price";
    leaf.type = p.type;
    leaf.repetition = p.repetition;
    meta.schema = {root, leaf};
    pq::ColumnMetaData md;
    md.type = p.type;
    md.encodings = {pq::Encoding::PLAIN};
    md.path_in_schema = {"price"};
    md.codec = p.codec;
    md.num_values = p.num_values;
    md.total_compressed_size = file.size() - start;
    md.total_uncompressed_size = p.chunk_declared >= 0 ? p.chunk_declared : p.declared + std::int64_t(hw.buffer().size());
    md.data_page_offset = start;
    pq::ColumnChunk cc;
    cc.file_offset = start;
    cc.meta_data = md;
    pq::RowGroup rg;
    rg.columns = {cc};
    rg.num_rows = p.num_values;
    meta.row_groups = {rg};
    pq::ThriftCompactWriter w;
    pq::encode_file_metadata(w, meta);
    file += QByteArray::fromStdString(w.buffer());
    const std::uint32_t len = std::uint32_t(w.buffer().size());
    file += QByteArray(reinterpret_cast<const char *>(&len), 4);
    file += "PAR1";
    return file;
}

// One text column "city" of `rows` rows, all the one value of a dictionary page (`value_size`
// copies of 'x'), in one Zstandard column chunk: a dictionary page, then one data page whose
// single run of indices repeats the value for every row.
QByteArray dictionary_parquet_file(qint64 value_size, std::int32_t rows) {
    auto page = [](pq::PageType type, const QByteArray &plain, std::int32_t num_values) {
        const std::string z = pq::compress(pq::Codec::ZSTD, plain.constData(), std::size_t(plain.size()));
        pq::PageHeader h;
        h.type = type;
        h.uncompressed_page_size = std::int32_t(plain.size());
        h.compressed_page_size = std::int32_t(z.size());
        if (type == pq::PageType::DICTIONARY_PAGE) {
            pq::DictionaryPageHeader dh;
            dh.num_values = num_values;
            h.dictionary_page_header = dh;
        } else {
            pq::DataPageHeader dh;
            dh.num_values = num_values;
            dh.encoding = pq::Encoding::RLE_DICTIONARY;
            h.data_page_header = dh;
        }
        pq::ThriftCompactWriter w;
        pq::encode_page_header(w, h);
        return std::make_pair(QByteArray::fromStdString(w.buffer()) + QByteArray::fromStdString(z),
                              std::int64_t(w.buffer().size()) + plain.size());
    };
    QByteArray dict_plain;
    put_u32(dict_plain, quint32(value_size));
    dict_plain += QByteArray(value_size, 'x');
    QByteArray indices("", 1); // bit width 1
    for (quint32 v = quint32(rows) << 1; ; v >>= 7) { // an RLE run header, then the index 0
        indices.append(char((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        if (v <= 0x7f)
            break;
    }
    indices.append('\0');
    const auto [dict, dict_size] = page(pq::PageType::DICTIONARY_PAGE, dict_plain, 1);
    const auto [data, data_size] = page(pq::PageType::DATA_PAGE, indices, rows);
    QByteArray file("PAR1");
    const std::int64_t start = file.size();
    file += dict + data;

    pq::FileMetaData meta;
    meta.num_rows = rows;
    pq::SchemaElement root, leaf;
    root.name = "schema";
    root.num_children = 1;
    leaf.name = "city";
    leaf.type = pq::PhysicalType::BYTE_ARRAY;
    leaf.repetition = pq::Repetition::REQUIRED;
    meta.schema = {root, leaf};
    pq::ColumnMetaData md;
    md.type = pq::PhysicalType::BYTE_ARRAY;
    md.encodings = {pq::Encoding::PLAIN, pq::Encoding::RLE_DICTIONARY};
    md.path_in_schema = {"city"};
    md.codec = pq::Codec::ZSTD;
    md.num_values = rows;
    md.total_compressed_size = file.size() - start;
    md.total_uncompressed_size = dict_size + data_size;
    md.dictionary_page_offset = start;
    md.data_page_offset = start + dict.size();
    pq::ColumnChunk cc;
    cc.file_offset = start;
    cc.meta_data = md;
    pq::RowGroup rg;
    rg.columns = {cc};
    rg.num_rows = rows;
    meta.row_groups = {rg};
    pq::ThriftCompactWriter w;
    pq::encode_file_metadata(w, meta);
    file += QByteArray::fromStdString(w.buffer());
    put_u32(file, quint32(w.buffer().size()));
    file += "PAR1";
    return file;
}

// A ZIP archive written byte by byte, so that sizes, names and methods can lie.
struct ZipMember {
    QString name;
    QByteArray stored; // the bytes as stored (raw deflate for method 8)
    quint16 method = 0;
    qint64 declared = -1; // uncompressed size in the headers (-1: the true one)
    quint32 crc = 0;      // 0: computed from `plain`
    QByteArray plain;     // the uncompressed bytes, for the checksum
};

ZipMember stored_member(const QString &name, const QByteArray &bytes) { return {name, bytes, 0, -1, 0, bytes}; }

ZipMember deflated_member(const QString &name, const QByteArray &bytes) {
    ZipMember m{name, {}, 8, bytes.size(), 0, bytes};
    QByteArray z = qCompress(bytes, 9); // 4-byte size, zlib header, raw deflate, adler-32
    m.stored = z.mid(6, z.size() - 10);
    return m;
}

QByteArray zip_file(const QList<ZipMember> &members) {
    QByteArray out, central;
    for (const ZipMember &m : members) {
        const QByteArray name = m.name.toUtf8();
        const quint32 crc = m.crc ? m.crc : crc_of(m.plain);
        const quint32 usize = quint32(m.declared >= 0 ? m.declared : m.plain.size());
        const quint32 offset = quint32(out.size());
        auto fields = [&](QByteArray &b) {
            put_u16(b, 20);
            put_u16(b, 0x0800); // UTF-8 names
            put_u16(b, m.method);
            put_u16(b, 0);
            put_u16(b, 0x5821);
            put_u32(b, crc);
            put_u32(b, quint32(m.stored.size()));
            put_u32(b, usize);
            put_u16(b, quint16(name.size()));
            put_u16(b, 0);
        };
        put_u32(out, 0x04034b50);
        fields(out);
        out += name;
        out += m.stored;
        put_u32(central, 0x02014b50);
        put_u16(central, 20);
        fields(central);
        put_u16(central, 0);
        put_u16(central, 0);
        put_u16(central, 0);
        put_u32(central, 0);
        put_u32(central, offset);
        central += name;
    }
    const quint32 cd_offset = quint32(out.size());
    out += central;
    put_u32(out, 0x06054b50);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, quint16(members.size()));
    put_u16(out, quint16(members.size()));
    put_u32(out, quint32(central.size()));
    put_u32(out, cd_offset);
    put_u16(out, 0);
    return out;
}

// A workbook of one sheet whose shared string (`size` copies of 'x') fills every cell of
// `cols` columns and `rows` rows below a header row.
QByteArray shared_string_workbook(qint64 size, int cols, int rows, const QByteArray &header = "c") {
    QByteArray sheet = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row>)";
    for (int c = 0; c < cols; ++c)
        sheet += "<c t=\"inlineStr\"><is><t>" + header + QByteArray::number(c) + "</t></is></c>";
    sheet += "</row>";
    QByteArray row = "<row>";
    for (int c = 0; c < cols; ++c)
        row += R"(<c t="s"><v>0</v></c>)";
    row += "</row>";
    sheet += row.repeated(rows);
    sheet += "</sheetData></worksheet>";
    const QByteArray sst = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                           R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" +
                           QByteArray(size, 'x') + "</t></si></sst>";
    const QByteArray workbook = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                R"(<sheets><sheet name="Sheet1" sheetId="1"/></sheets></workbook>)";
    return zip_file({deflated_member(QStringLiteral("xl/workbook.xml"), workbook),
                     deflated_member(QStringLiteral("xl/sharedStrings.xml"), sst),
                     deflated_member(QStringLiteral("xl/worksheets/sheet1.xml"), sheet)});
}

// A workbook whose sheet (or shared strings) holds `size` bytes of `block` repeated (blanks by
// default) between `head` and `tail`, deflated a block at a time: a few hundred kilobytes of
// archive for blanks.
QByteArray blank_run_workbook(const QString &member, const QByteArray &head, qint64 size, const QByteArray &tail,
                              const QByteArray &block = QByteArray(1 << 20, ' '), int level = 6) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const QByteArray &blanks = block;
    QByteArray stored, buf(1 << 16, 0);
    quint32 crc = quint32(crc32(0, nullptr, 0));
    auto feed = [&](const QByteArray &b, int flush) {
        crc = quint32(crc32(crc, reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size())));
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(b.constData()));
        zs.avail_in = uInt(b.size());
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf.data());
            zs.avail_out = uInt(buf.size());
            deflate(&zs, flush);
            stored.append(buf.constData(), buf.size() - qsizetype(zs.avail_out));
        } while (zs.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (qint64 left = size; left > 0; left -= blanks.size())
        feed(left >= blanks.size() ? blanks : blanks.left(left), Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&zs);
    ZipMember run{member, stored, 8, head.size() + size + tail.size(), crc, {}};
    const QByteArray workbook = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                R"(<sheets><sheet name="Sheet1" sheetId="1"/></sheets></workbook>)";
    QList<ZipMember> members{deflated_member(QStringLiteral("xl/workbook.xml"), workbook), run};
    if (!member.endsWith(QLatin1String("sheet1.xml")))
        members << deflated_member(QStringLiteral("xl/worksheets/sheet1.xml"),
                                   "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData></worksheet>");
    return zip_file(members);
}

// A workbook whose sheet holds `count` copies of `block` between `head` and `tail`: the deflated
// block is made once and repeated, so gigabytes of sheet cost a few milliseconds and megabytes.
// The block's copies must line up with its own period (the window a copy refers back to is the
// copy before it).
QByteArray repeated_block_workbook(const QByteArray &head, const QByteArray &block, qint64 count, const QByteArray &tail) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray buf(1 << 20, 0);
    auto feed = [&](const QByteArray &b, int flush) {
        QByteArray out;
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(b.constData()));
        zs.avail_in = uInt(b.size());
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf.data());
            zs.avail_out = uInt(buf.size());
            deflate(&zs, flush);
            out.append(buf.constData(), buf.size() - qsizetype(zs.avail_out));
        } while (zs.avail_out == 0);
        return out;
    };
    // The first copy ends where the repeated one begins: byte-aligned, with the block behind it.
    QByteArray stored = feed(head, Z_NO_FLUSH);
    stored += feed(block, Z_SYNC_FLUSH);
    const QByteArray again = feed(block, Z_SYNC_FLUSH);
    for (qint64 k = 2; k < count; ++k)
        stored += again;
    stored += again;
    stored += feed(tail, Z_FINISH);
    deflateEnd(&zs);
    quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(head.constData()), uInt(head.size())));
    const uLong block_crc = crc32(0, reinterpret_cast<const Bytef *>(block.constData()), uInt(block.size()));
    for (qint64 k = 0; k < count; ++k)
        crc = quint32(crc32_combine(crc, block_crc, z_off_t(block.size())));
    crc = quint32(crc32(crc, reinterpret_cast<const Bytef *>(tail.constData()), uInt(tail.size())));
    const QByteArray workbook = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                R"(<sheets><sheet name="Sheet1" sheetId="1"/></sheets></workbook>)";
    ZipMember sheet{QStringLiteral("xl/worksheets/sheet1.xml"), stored, 8, head.size() + count * block.size() + tail.size(), crc, {}};
    return zip_file({deflated_member(QStringLiteral("xl/workbook.xml"), workbook), sheet});
}

const QByteArray MANIFEST = R"({"format": "velmora-worksheet", "version": 2, "include_data": false})";
const QByteArray MANIFEST_WITH_DATA = R"({"format": "velmora-worksheet", "version": 2, "include_data": true})";

QStringList temp_worksheet_folders() {
    return QDir::temp().entryList({QStringLiteral("velmora-ws-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

using Maker = std::function<QByteArray()>;

} // namespace

Q_DECLARE_METATYPE(Maker)

class TestHostileInput : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString write(const QString &name, const QByteArray &bytes) {
        QFile f(m_dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write the fixture");
        return f.fileName();
    }

private Q_SLOTS:
    void crafted_files_are_refused_data();
    void crafted_files_are_refused();
    void wrong_json_types_are_refused_data();
    void wrong_json_types_are_refused();
    void data_member_beyond_free_space_is_refused_before_writing();
    void honest_pages_and_members_still_read();
    void large_text_page_read_within_its_size();
    void blank_runs_counted_before_they_are_held_data();
    void blank_runs_counted_before_they_are_held();
    void inflating_parts_refused_before_they_are_parsed_data();
    void inflating_parts_refused_before_they_are_parsed();
    void markup_of_every_kind_followed_under_a_small_budget();
};

void TestHostileInput::crafted_files_are_refused_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<Maker>("make");
    QTest::addColumn<QStringList>("expected");

    const QString expands = QStringLiteral("The page of column price expands beyond its declared size; the file may be damaged.");
    // Parquet pages.
    QTest::newRow("zstd page expanding beyond its declared size") << "expand.parquet" << Maker([] {
        return parquet_file({pq::PhysicalType::INT64, pq::Codec::ZSTD, 10, 80, -1, zstd_rle_frame(qint64(1) << 30)});
    }) << QStringList{expands};
    QTest::newRow("snappy page expanding beyond its declared size") << "snappy.parquet" << Maker([] {
        QByteArray data("\xd0\x0f", 2); // says 2,000 bytes
        data += QByteArray(40, 'x');
        return parquet_file({pq::PhysicalType::INT64, pq::Codec::SNAPPY, 10, 80, -1, data});
    }) << QStringList{expands};
    QTest::newRow("gzip page expanding beyond its declared size") << "gzip.parquet" << Maker([] {
        return parquet_file({pq::PhysicalType::INT64, pq::Codec::GZIP, 10, 80, -1, deflate_repeated(qint64(64) << 20, 0, true)});
    }) << QStringList{expands};
    QTest::newRow("fixed-width page declaring 1.5 GB for ten values") << "fixed.parquet" << Maker([] {
        const qint64 big = qint64(3) << 29;
        return parquet_file({pq::PhysicalType::INT64, pq::Codec::ZSTD, 10, big, -1, zstd_rle_frame(big)});
    }) << QStringList{"The page of column price declares 1610612736 bytes, more than its 10 values can fill"};
    QTest::newRow("page declaring more than its column chunk") << "chunk.parquet" << Maker([] {
        return parquet_file({pq::PhysicalType::INT64, pq::Codec::ZSTD, 10, 80, 40, zstd_rle_frame(80)});
    }) << QStringList{"The page of column price declares 80 bytes, more than its column chunk holds"};
    QTest::newRow("zstd text page of 1 GB holding ten empty values")
        << "text.parquet" << Maker([] {
               return parquet_file({pq::PhysicalType::BYTE_ARRAY, pq::Codec::ZSTD, 10, qint64(1) << 30, -1,
                                    zstd_rle_frame(qint64(1) << 30)});
           })
        << QStringList{"The page of column price holds more data than its 10 values"};
    QTest::newRow("zstd page of optional text: levels, ten empty values, 1 GB more")
        << "levels.parquet" << Maker([] {
               // Definition levels: 2 bytes, one run of ten present values.
               const QByteArray levels("\x02\x00\x00\x00\x14\x01", 6);
               return parquet_file({pq::PhysicalType::BYTE_ARRAY, pq::Codec::ZSTD, 10, qint64(1) << 30, -1,
                                    zstd_rle_frame((qint64(1) << 30) - 6, 0, levels), pq::Repetition::OPTIONAL});
           })
        << QStringList{"The page of column price holds more data than its 10 values"};
    QTest::newRow("gzip text page of 256 MB holding ten empty values")
        << "gtext.parquet" << Maker([] {
               return parquet_file({pq::PhysicalType::BYTE_ARRAY, pq::Codec::GZIP, 10, qint64(256) << 20, -1,
                                    deflate_repeated(qint64(256) << 20, 0, true)});
           })
        << QStringList{"The page of column price holds more data than its 10 values"};

    // Values repeated for every row: the text they would build is counted first.
    QTest::newRow("dictionary value of 16 MB repeated for 65,536 rows") << "dict.parquet" << Maker([] {
        return dictionary_parquet_file(qint64(16) << 20, 65536);
    }) << QStringList{"Cannot read Parquet file", "dict.parquet", "its column city would take 1,048,576 MB of text once its "
                      "dictionary values are repeated for its 65536 rows", "Nothing was read."};
    QTest::newRow("shared string of 4 MB in 262,144 cells") << "shared.xlsx" << Maker([] {
        return shared_string_workbook(qint64(4) << 20, 16, 16384);
    }) << QStringList{"Cannot read Excel file", "shared.xlsx", "column c0 (A) of sheet \"Sheet1\" would take 65,536 MB of text, "
                      "and its 16384 rows about 1,048,587 MB in all", "Nothing was read."};
    QTest::newRow("shared string of 4 MB under a header of a million characters") << "header.xlsx" << Maker([] {
        return shared_string_workbook(qint64(4) << 20, 2, 16384, QByteArray(1048850, 'h'));
    }) << QStringList{"column " + QString(79, QLatin1Char('h')) + QChar(0x2026) + " (A) of sheet \"Sheet1\" would take"};
    // The name is cut before a keycap its bound runs through, not between the digit and its mark.
    QTest::newRow("header with a keycap at the bound of its name") << "keycap.xlsx" << Maker([] {
        return shared_string_workbook(qint64(4) << 20, 2, 16384, QByteArray(78, 'h') + "1\xE2\x83\xA3" + QByteArray(1048850, 'h'));
    }) << QStringList{"column " + QString(78, QLatin1Char('h')) + QChar(0x2026) + " (A) of sheet \"Sheet1\" would take"};

    // Worksheet archives.
    QTest::newRow("steps member expanding beyond its declared size") << "expand.vmr" << Maker([] {
        ZipMember steps = deflated_member(QStringLiteral("steps.json"), QByteArray(64 << 20, ' '));
        steps.declared = 100;
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST), steps});
    }) << QStringList{"Member steps.json of expand.vmr expands beyond its declared size; the file may be damaged."};
    QTest::newRow("steps member declaring 256 MB") << "big_steps.vmr" << Maker([] {
        ZipMember steps{QStringLiteral("steps.json"), QByteArray(300 << 10, 'z'), 8, qint64(256) << 20, 1, {}};
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST), steps,
                         stored_member(QStringLiteral("padding.bin"), QByteArray(3 << 20, 'p'))});
    }) << QStringList{"big_steps.vmr", "steps.json", "declares 256 MB, more than the 64 MB such a member may hold"};
    QTest::newRow("members expanding 500 times the archive") << "ratio.vmr" << Maker([] {
        ZipMember steps{QStringLiteral("steps.json"), QByteArray(120 << 10, 'z'), 8, qint64(60) << 20, 1, {}};
        ZipMember log{QStringLiteral("activity_log.json"), QByteArray(120 << 10, 'z'), 8, qint64(60) << 20, 1, {}};
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST), steps, log});
    }) << QStringList{"'ratio.vmr'", "more than 100 times its size"};
    QTest::newRow("stored data member declared 4 GB") << "stored4g.vmr" << Maker([] {
        ZipMember data{QStringLiteral("data/df.parquet"), QByteArray(1000, 'd'), 0, 0xFFFFFFFEll, 1, {}};
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST_WITH_DATA), data});
    }) << QStringList{"'stored4g.vmr'", "data/df.parquet", "stored uncompressed but declares two different sizes"};
    QTest::newRow("deflated data member declared 4 GB") << "deflated4g.vmr" << Maker([] {
        ZipMember data{QStringLiteral("data/df.parquet"), QByteArray(1000, 'd'), 8, 0xFFFFFFFEll, 1, {}};
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST_WITH_DATA), data});
    }) << QStringList{"'deflated4g.vmr'", "data/df.parquet", "declares 4.0 GB, more than its 1000 bytes of compressed data can hold"};
    QTest::newRow("member declaring more compressed bytes than the file") << "short.vmr" << Maker([] {
        QByteArray z = zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST_WITH_DATA),
                                 stored_member(QStringLiteral("data/df.parquet"), QByteArray(1000, 'd'))});
        // The central directory says 1,000,000 bytes for both sizes of the data member.
        const QByteArray name = "data/df.parquet";
        const qsizetype cd = z.lastIndexOf(QByteArray("PK\x01\x02", 4));
        const qsizetype at = z.indexOf(name, cd) - 46 + 20;
        QByteArray sizes;
        put_u32(sizes, 1000000);
        put_u32(sizes, 1000000);
        z.replace(at, 8, sizes);
        return z;
    }) << QStringList{"'short.vmr'", "data/df.parquet", "more than the whole file holds"};
    QTest::newRow("two members of one name") << "twice.vmr" << Maker([] {
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST), stored_member(QStringLiteral("steps.json"), "[]"),
                         stored_member(QStringLiteral("steps.json"), R"([{"step_type": "SORT"}])")});
    }) << QStringList{"'twice.vmr'", "holds two members named steps.json"};
    QTest::newRow("manifest of one number") << "number.vmr" << Maker([] {
        return zip_file({stored_member(QStringLiteral("manifest.json"), "42")});
    }) << QStringList{"Could not open worksheet 'number.vmr': manifest.json is damaged"};
    QTest::newRow("steps member of one text") << "text_steps.vmr" << Maker([] {
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST), stored_member(QStringLiteral("steps.json"), "\"SORT\"")});
    }) << QStringList{"Could not open worksheet 'text_steps.vmr': steps.json is damaged"};
    QTest::newRow("damaged data member") << "damaged_data.vmr" << Maker([] {
        return zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST_WITH_DATA),
                         stored_member(QStringLiteral("data/df.parquet"), "PAR1 not really a Parquet file PAR1")});
    }) << QStringList{"Could not open worksheet 'damaged_data.vmr': its data is damaged", "data/df.parquet"};
}

void TestHostileInput::crafted_files_are_refused() {
    QFETCH(QString, file);
    QFETCH(Maker, make);
    QFETCH(QStringList, expected);
    const QString path = write(file, make());
    const QStringList temp_before = temp_worksheet_folders();
    const bool peak_reset = reset_peak_memory();
    const qint64 before = resident_bytes();
    QString message;
    try {
        if (file.endsWith(QLatin1String(".parquet"))) {
            read_parquet(path);
        } else if (file.endsWith(QLatin1String(".xlsx"))) {
            read_xlsx(path, QString());
        } else {
            WorksheetManager wsm;
            const QString uuid = wsm.ws.ws_uuid;
            try {
                wsm.open_ws(path);
            } catch (...) {
                QCOMPARE(wsm.ws.ws_uuid, uuid); // nothing taken over
                throw;
            }
        }
        QFAIL("the file was read");
    } catch (const VMRError &e) {
        message = e.message();
    }
    for (const QString &part : expected)
        QVERIFY2(message.contains(part), qPrintable(message.left(2000)));
    QVERIFY2(message.size() < 600, qPrintable(QStringLiteral("a message of %1 characters").arg(message.size())));
    QVERIFY2(!message.contains(QLatin1String("velmora-ws-")), qPrintable(message)); // no temporary path
    QCOMPARE(temp_worksheet_folders(), temp_before);
    const qint64 peak = peak_memory_bytes();
    QVERIFY2(peak > 0 && peak < PEAK_LIMIT, qPrintable(QStringLiteral("peak memory %1 MB").arg(peak >> 20)));
    // Refused before it expands: the read takes little more than what the file holds itself
    // (the largest, a dictionary value of 16 MB).
    if (peak_reset && !SANITIZED)
        QVERIFY2(peak - before < (qint64(64) << 20), qPrintable(QStringLiteral("the read took %1 MB").arg((peak - before) >> 20)));
}

namespace {

// A worksheet whose every member holds every field, in the types the application writes.
QJsonObject base_members() {
    const auto obj = [](const char *json) { return QJsonDocument::fromJson(json).object(); };
    const auto arr = [](const char *json) { return QJsonDocument::fromJson(json).array(); };
    QJsonObject m;
    m.insert("manifest.json", obj(R"({"format": "velmora-worksheet", "version": 2, "ws_uuid": "u-1", "tab_name": "t",
        "saved_at": "2026-01-01T00:00:00Z", "include_data": false, "original_is_df": false, "num_rows": 0, "num_cols": 1,
        "sampling_settings": {"sampling_technique": "TOP", "sample_size_app": 10, "sample_size_app_percentage": 100,
            "sample_size_node": null, "total_rows": null, "total_size_in_bytes": null, "engine": null,
            "run_steps_only_on_cloud": false},
        "node_eng_conf": {"eng": null},
        "export_data_step": {"step_type": "SAVE", "step_params": {}, "run_on_node": false}})"));
    m.insert("steps.json", arr(R"([{"step_type": "SORT", "step_params": {"column_list": ["a"]}, "run_on_node": false}])"));
    m.insert("activity_log.json", arr(R"([{"kind": "comment", "state": "", "author": "a",
        "time": "2026-01-01T00:00:00.000Z", "text": "hi"}])"));
    m.insert("col_view_stats.json", arr(R"([{"col_name": "a", "view_index": 0, "is_hidden": false, "is_selected": false,
        "select_order": -1, "width": -1}])"));
    return m;
}

// The same worksheet in the first version's layout: one worksheet.json holding everything.
QJsonObject base_members_v1() {
    QJsonObject m;
    m.insert("worksheet.json", QJsonDocument::fromJson(R"({"version": 1, "ws_uuid": "u-1", "tab_name": "t",
        "step_list": [{"step_type": "SORT", "step_params": {"column_list": ["a"]}, "run_on_node": false}],
        "activity_log": [{"is_comment": true, "is_error": false, "user": "a", "time": "2026-01-01T00:00:00Z",
            "message": "hi"}],
        "col_view_stat_list": [{"col_name": "a", "view_index": 0, "is_hidden": false, "is_selected": false,
            "select_order": -1, "width": -1}]})").object());
    return m;
}

// A worksheet whose step list starts with the step that loaded it.
QJsonObject base_members_loaded() {
    QJsonObject m = base_members();
    m.insert("steps.json", QJsonDocument::fromJson(R"([{"step_type": "LOAD", "step_params": {"CONN_CONF":
        {"conn_type": "LOCAL_FILE", "file_path": "/data/a.csv", "sheet_name": ""}}, "run_on_node": false}])").array());
    return m;
}

QJsonObject base_named(const QString &name) {
    if (name == QLatin1String("v1"))
        return base_members_v1();
    if (name == QLatin1String("loaded"))
        return base_members_loaded();
    return base_members();
}

// A value of another JSON type than v.
QJsonValue wrong_type(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String: return 12;
    case QJsonValue::Bool: return QStringLiteral("yes");
    case QJsonValue::Double: return QStringLiteral("7");
    case QJsonValue::Array: return QJsonObject{{"a", 1}};
    case QJsonValue::Object: return QJsonArray{1};
    default: return true; // null: nullable fields take a value of the wrong type
    }
}

QJsonValue with_value(const QJsonValue &root, QStringList path, const QJsonValue &v) {
    if (path.isEmpty())
        return v;
    const QString key = path.takeFirst();
    if (root.isArray()) {
        QJsonArray a = root.toArray();
        a[key.toInt()] = with_value(a.at(key.toInt()), path, v);
        return a;
    }
    QJsonObject o = root.toObject();
    o[key] = with_value(o.value(key), path, v);
    return o;
}

QByteArray archive_of(const QJsonObject &members) {
    QList<ZipMember> list;
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QJsonValue v = it.value();
        list << deflated_member(it.key(), v.isObject() ? QJsonDocument(v.toObject()).toJson() : QJsonDocument(v.toArray()).toJson());
    }
    return zip_file(list);
}

} // namespace

void TestHostileInput::wrong_json_types_are_refused_data() {
    QTest::addColumn<QString>("base"); // the worksheet changed: v2, v1 or loaded
    QTest::addColumn<QString>("member");
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QString>("raw"); // the value as JSON text; empty: a value of the wrong type
    QTest::addColumn<QString>("expected");

    QString base_name = QStringLiteral("v2");
    QJsonObject base = base_members();
    // Every field of every member, each replaced by a value of another type.
    std::function<void(const QString &, const QJsonValue &, QStringList)> walk = [&](const QString &member,
                                                                                   const QJsonValue &v,
                                                                                   QStringList path) {
        const QString label = member + QLatin1Char(':') + (path.isEmpty() ? QStringLiteral("(whole)") : path.join('.'));
        if (!(member == QLatin1String("manifest.json") && path == QStringList{"version"}) &&
            !(member == QLatin1String("worksheet.json") && path == QStringList{"version"}))
            QTest::newRow(qPrintable(base_name + QLatin1Char(' ') + label)) << base_name << member << path << QString() << member;
        if (path.size() >= 1 && path.last() == QLatin1String("step_params"))
            return; // what a step's parameters hold is the step's affair
        if (v.isObject()) {
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it)
                walk(member, it.value(), path + QStringList{it.key()});
        } else if (v.isArray() && !path.isEmpty() && path.last() == QLatin1String("column_list")) {
            return;
        } else if (v.isArray()) {
            const QJsonArray a = v.toArray();
            for (qsizetype i = 0; i < a.size(); ++i)
                walk(member, a.at(i), path + QStringList{QString::number(i)});
        }
    };
    for (auto it = base.begin(); it != base.end(); ++it)
        walk(it.key(), it.value(), {});
    base_name = QStringLiteral("v1");
    base = base_members_v1();
    for (auto it = base.begin(); it != base.end(); ++it)
        walk(it.key(), it.value(), {});
    // The loading step's connection: what a worksheet reads its data through.
    for (const char *raw : {"\"/data/a.csv\"", "7", "[1]", "true"})
        QTest::newRow(qPrintable(QStringLiteral("loading step's connection as ") + QLatin1String(raw)))
            << "loaded" << "steps.json" << QStringList{"0", "step_params", "CONN_CONF"} << raw << "steps.json";
    QTest::newRow("loading step's connection of no known kind")
        << "loaded" << "steps.json" << QStringList{"0", "step_params", "CONN_CONF", "conn_type"} << "\"NO_SUCH_KIND\"" << "steps.json";
    QTest::newRow("loading step's file path as a number")
        << "loaded" << "steps.json" << QStringList{"0", "step_params", "CONN_CONF", "file_path"} << "5" << "steps.json";

    // Values of the right JSON type that no worksheet holds.
    QTest::newRow("negative row count") << "v2" << "manifest.json" << QStringList{"num_rows"} << "-5"
                                        << "manifest.json is damaged (num_rows should be a whole number of 0 or more, not -5)";
    QTest::newRow("sort columns as one text")
        << "v2" << "steps.json" << QStringList{"0", "step_params", "COLUMN_LIST"} << "\"a\""
        << "steps.json is damaged (COLUMN_LIST of step 1 should be a list of texts, not a text)";
    QTest::newRow("sort columns holding a number")
        << "v2" << "steps.json" << QStringList{"0", "step_params", "StepParam.COLUMN_LIST"} << "[\"a\", 7]"
        << "steps.json is damaged (StepParam.COLUMN_LIST of step 1 should be a list of texts, not a list)";
    QTest::newRow("sort directions as numbers")
        << "v2" << "steps.json" << QStringList{"0", "step_params", "ASCENDING_LIST"} << "[1]"
        << "steps.json is damaged (ASCENDING_LIST of step 1 should be a list of true or false, not a list)";
    QTest::newRow("sort directions in the first version")
        << "v1" << "worksheet.json" << QStringList{"step_list", "0", "step_params", "ASCENDING_LIST"} << "\"yes\""
        << "worksheet.json is damaged (ASCENDING_LIST of step 1 should be a list of true or false, not a text)";
    {
        QStringList views(100000, QStringLiteral("{}"));
        QTest::newRow("100,000 column views for one column")
            << "v2" << "col_view_stats.json" << QStringList{} << QLatin1Char('[') + views.join(QLatin1Char(',')) + QLatin1Char(']')
            << "col_view_stats.json is damaged (it holds 100000 column views for a worksheet of 1 columns)";
    }

    // The version: any number beyond ours is a newer version, however large.
    QTest::newRow("version beyond any integer") << "v2" << "manifest.json" << QStringList{"version"} << "1e30" << "newer version";
    QTest::newRow("version of twenty digits") << "v2" << "manifest.json" << QStringList{"version"} << "99999999999999999999"
                                              << "newer version";
    QTest::newRow("version 3") << "v2" << "manifest.json" << QStringList{"version"} << "3" << "newer version of the application (file version 3,";
    QTest::newRow("version as text") << "v2" << "manifest.json" << QStringList{"version"} << "\"2\"" << "its version is missing";
    QTest::newRow("version null") << "v2" << "manifest.json" << QStringList{"version"} << "null" << "its version is missing";
    QTest::newRow("version 1.5") << "v2" << "manifest.json" << QStringList{"version"} << "1.5" << "its version (1.5) is not valid";
    QTest::newRow("version 0") << "v2" << "manifest.json" << QStringList{"version"} << "0" << "its version (0) is not valid";
}

void TestHostileInput::wrong_json_types_are_refused() {
    QFETCH(QString, base);
    QFETCH(QString, member);
    QFETCH(QStringList, path);
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    QJsonObject members = base_named(base);
    QJsonValue value;
    if (raw.isEmpty()) {
        QJsonValue at = members.value(member);
        for (const QString &k : path)
            at = at.isArray() ? at.toArray().at(k.toInt()) : at.toObject().value(k);
        value = wrong_type(at);
    } else {
        value = QJsonDocument::fromJson("[" + raw.toUtf8() + "]").array().at(0);
    }
    members[member] = with_value(members.value(member), path, value);
    const QString file = write(QStringLiteral("types.vmr"), archive_of(members));
    WorksheetManager wsm;
    const QString uuid = wsm.ws.ws_uuid;
    try {
        wsm.open_ws(file);
        QFAIL("the worksheet was opened");
    } catch (const ValueError &e) {
        QVERIFY2(e.message().contains(QLatin1String("'types.vmr'")), qPrintable(e.message()));
        QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
    }
    QCOMPARE(wsm.ws.ws_uuid, uuid);
}

void TestHostileInput::data_member_beyond_free_space_is_refused_before_writing() {
    // The process's private temporary folder (where worksheet files unpack) on a 1 MB file
    // system, where the test may mount one.
    const QString mount_point = process_temp_dir();
    QProcess mount;
    mount.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point});
    if (!mount.waitForFinished(velmora_test::wait_ms()) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        VELMORA_PEER_MISSING("cannot mount a small file system here (it needs root or a user namespace)");
    struct Unmount {
        QString at;
        ~Unmount() { QProcess::execute(QStringLiteral("umount"), {at}); }
    } unmount{mount_point};
    const QString file = write(QStringLiteral("large_data.vmr"),
                               zip_file({stored_member(QStringLiteral("manifest.json"), MANIFEST_WITH_DATA),
                                         stored_member(QStringLiteral("data/df.parquet"), QByteArray(3 << 20, 'd'))}));
    WorksheetManager wsm;
    try {
        wsm.open_ws(file);
        QFAIL("the worksheet was opened");
    } catch (const IOError &e) {
        QVERIFY2(e.message().contains(QLatin1String("Could not open worksheet 'large_data.vmr': Member data/df.parquet of "
                                                    "large_data.vmr declares 3072 KB, more than the")),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains(QStringLiteral("free on the file system of %1").arg(mount_point)), qPrintable(e.message()));
    }
    const QStorageInfo fs(mount_point);
    QVERIFY(fs.bytesAvailable() > (900 << 10)); // nothing was written there
    QCOMPARE(QDir(mount_point).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestHostileInput::honest_pages_and_members_still_read() {
    // The base worksheet opens, so every refusal above is the changed field's.
    WorksheetManager wsm;
    wsm.open_ws(write(QStringLiteral("base.vmr"), archive_of(base_members())));
    QCOMPARE(wsm.ws.ws_uuid, QStringLiteral("u-1"));
    QCOMPARE(wsm.ws.step_list.size(), 1);
    QCOMPARE(wsm.ws.activity_log.entries().size(), 1);

    // A large, highly compressible text page whose values fill it is read whole.
    QByteArray values;
    const QByteArray text(4 << 20, 'a');
    for (int i = 0; i < 10; ++i) {
        const quint32 n = quint32(text.size());
        values.append(reinterpret_cast<const char *>(&n), 4);
        values += text;
    }
    z_stream zs{};
    QByteArray gz(values.size() / 100 + 4096, 0);
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef *>(values.data());
    zs.avail_in = uInt(values.size());
    zs.next_out = reinterpret_cast<Bytef *>(gz.data());
    zs.avail_out = uInt(gz.size());
    QCOMPARE(deflate(&zs, Z_FINISH), Z_STREAM_END);
    gz.resize(gz.size() - qsizetype(zs.avail_out));
    deflateEnd(&zs);
    const DataFrame df = read_parquet(write(QStringLiteral("long_text.parquet"),
                                            parquet_file({pq::PhysicalType::BYTE_ARRAY, pq::Codec::GZIP, 10,
                                                          values.size(), -1, gz})));
    QCOMPARE(df.num_rows(), 10);
    QCOMPARE(df.column(0).cell_variant(9).toString().size(), text.size());
}

void TestHostileInput::large_text_page_read_within_its_size() {
    // A small file whose one page holds 128 MB of real text: read whole, the read takes about
    // what it keeps, never the page beside its text.
    constexpr int VALUES = 64;
    constexpr qint64 VALUE = qint64(2) << 20;
    QString file;
    {
        QByteArray values;
        for (int i = 0; i < VALUES; ++i) {
            put_u32(values, quint32(VALUE));
            values += QByteArray(VALUE - 8, char('a' + i % 26)) + QByteArray::number(10000000 + i);
        }
        const std::string z = pq::compress(pq::Codec::ZSTD, values.constData(), std::size_t(values.size()));
        file = write(QStringLiteral("one_page.parquet"),
                     parquet_file({pq::PhysicalType::BYTE_ARRAY, pq::Codec::ZSTD, VALUES, values.size(), -1,
                                   QByteArray::fromStdString(z)}));
    }
    QVERIFY(QFileInfo(file).size() < 1 << 20);
    const bool peak_reset = reset_peak_memory();
    const qint64 before = resident_bytes();
    const DataFrame df = read_parquet(file);
    const qint64 peak = peak_memory_bytes();
    QCOMPARE(df.num_rows(), VALUES);
    for (int i = 0; i < VALUES; ++i) {
        const QString v = df.column(0).cell_variant(i).toString();
        QCOMPARE(v.size(), VALUE);
        QVERIFY(v.startsWith(QChar(u'a' + i % 26)) && v.endsWith(QString::number(10000000 + i)));
    }
    // Under a sanitizer the peak is its shadow's and quarantine's: the values are the check.
    if (SANITIZED)
        return;
    if (!peak_reset)
        QSKIP("this kernel cannot start the peak memory over (/proc/self/clear_refs)");
    const qint64 kept = VALUES * VALUE;
    QVERIFY2(peak - before < kept * 3 / 2,
             qPrintable(QStringLiteral("the read of %1 MB of text took %2 MB").arg(kept >> 20).arg((peak - before) >> 20)));
}

// The parser holds a run of text whole, and a tag, comment or declaration whole: what it holds
// is counted against the budget as the part inflates, wherever it lies. The runs are of blanks
// and line ends in no order, which a ZIP archive keeps in about a fifth of their size, so that
// only what the parser holds can refuse them.
void TestHostileInput::blank_runs_counted_before_they_are_held_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<char>("every_megabyte");
    const QString sheet = QStringLiteral("xl/worksheets/sheet1.xml");
    const QString sst = QStringLiteral("xl/sharedStrings.xml");
    const QByteArray between_head("<worksheet><sheetData><row><c><v>1</v></c></row>");
    const QByteArray between_tail("<row><c><v>2</v></c></row></sheetData></worksheet>");
    const QByteArray number_head("<worksheet><sheetData><row><c><v>1");
    const QByteArray number_tail("</v></c></row></sheetData></worksheet>");
    QTest::newRow("between the rows") << sheet << between_head << between_tail << ' ';
    QTest::newRow("in a number") << sheet << number_head << number_tail << ' ';
    QTest::newRow("in an inline text") << sheet << QByteArray("<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>a")
                                       << QByteArray("</t></is></c></row></sheetData></worksheet>") << ' ';
    QTest::newRow("in a shared string") << sst << QByteArray("<sst><si><t>a") << QByteArray("</t></si></sst>") << ' ';
    // A '>' is text outside a tag, and a '<' text inside a comment: neither ends what the
    // parser holds.
    QTest::newRow("between the rows, a '>' after each megabyte") << sheet << between_head << between_tail << '>';
    QTest::newRow("in a number, a '>' after each megabyte") << sheet << number_head << number_tail << '>';
    QTest::newRow("in a shared string, a '>' after each megabyte")
        << sst << QByteArray("<sst><si><t>a") << QByteArray("</t></si></sst>") << '>';
    QTest::newRow("in a tag's quoted value, a '>' after each megabyte")
        << sheet << QByteArray("<worksheet><sheetData><row><c r=\"A1\" x=\"")
        << QByteArray("\"><v>1</v></c></row></sheetData></worksheet>") << '>';
    QTest::newRow("in a comment, a '<' after each megabyte") << sheet << QByteArray("<worksheet><sheetData><!--")
                                                             << QByteArray("--></sheetData></worksheet>") << '<';
}

void TestHostileInput::blank_runs_counted_before_they_are_held() {
    QFETCH(QString, member);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(char, every_megabyte);
    QByteArray block(1 << 20, ' ');
    QRandomGenerator gen(11);
    for (char &c : block)
        c = gen.bounded(2) ? ' ' : '\n';
    block.back() = every_megabyte;
    const QByteArray bytes = blank_run_workbook(member, head, qint64(32) << 20, tail, block, 1);
    const QString path = write(QStringLiteral("blanks.xlsx"), bytes);
    const RefusedRead r = read_xlsx_under_budget(path, qint64(16) << 20);
    const QString &message = r.message;
    QVERIFY2(message.contains(QStringLiteral("the part \"%1\" holds more than 4 MB of text without a tag").arg(member)),
             qPrintable(message));
    QVERIFY(message.contains(QLatin1String("Nothing was read.")));
    if (SANITIZED || !r.peak_known)
        return;
    // Within a small multiple of the budget, whatever the run would take.
    QVERIFY2(r.grew < (qint64(48) << 20), qPrintable(QStringLiteral("the read took %1 MB").arg(r.grew >> 20)));
}

// Blanks and empty tags take next to no room in a ZIP archive: 393 KB inflate to 384 MB of
// blanks, 4 MB to 4 GB of tags, which the parser would hold whole or take minutes to go
// through. A part inflates to at most a multiple of its compressed size (and of the budget):
// both are refused before the parser sees them, and never reach their damaged end.
void TestHostileInput::inflating_parts_refused_before_they_are_parsed_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<Maker>("make");
    QTest::addColumn<qint64>("budget");
    const QByteArray bad_end("<row><c r=\"not a cell\"><v>2</v></c></row></sheetData></worksheet>");
    QTest::newRow("384 MB of blanks, a '>' after each megabyte") << "blanks.xlsx" << Maker([bad_end] {
        return blank_run_workbook(QStringLiteral("xl/worksheets/sheet1.xml"), "<worksheet><sheetData><row><c><v>1</v></c></row>",
                                  qint64(384) << 20, bad_end, QByteArray((1 << 20) - 1, ' ') + '>');
    }) << (qint64(16) << 20);
    QTest::newRow("4 GB of empty tags") << "tags.xlsx" << Maker([bad_end] {
        return repeated_block_workbook("<worksheet><sheetData><row><c><v>1</v></c></row>", QByteArray("<x/>").repeated(1 << 18),
                                       3815, bad_end);
    }) << qint64(0);
}

void TestHostileInput::inflating_parts_refused_before_they_are_parsed() {
    QFETCH(QString, file);
    QFETCH(Maker, make);
    QFETCH(qint64, budget);
    const QByteArray bytes = make();
    QVERIFY2(bytes.size() < (5 << 20), qPrintable(QString::number(bytes.size())));
    const QString path = write(file, bytes);
    const RefusedRead r = read_xlsx_under_budget(path, budget);
    const QString &message = r.message;
    QVERIFY2(message.contains(file + QStringLiteral("\": the part \"xl/worksheets/sheet1.xml\" inflates to more than ")),
             qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("at most 200 times its compressed size")), qPrintable(message));
    QVERIFY(message.contains(QLatin1String("Nothing was read.")));
    // A load, which counts what the read needs against the free memory, names it a bomb too, no
    // shortage of memory.
    QString loaded;
    try {
        velmoracore::DataFileReadOptions opts;
        opts.check_free_memory = true;
        velmoracore::read_data_file(path, opts);
    } catch (const velmoracore::VMRError &e) {
        loaded = e.message();
    }
    QVERIFY2(loaded.startsWith(QLatin1String("Cannot read Excel file \"")) && loaded.contains(file + QStringLiteral("\": the part")) &&
                 loaded.contains(QLatin1String("ZIP bomb")),
             qPrintable(loaded));
    QVERIFY2(!loaded.contains(QLatin1String("memory")), qPrintable(loaded));
    if (SANITIZED || !r.peak_known)
        return;
    QVERIFY2(r.grew < (qint64(48) << 20), qPrintable(QStringLiteral("the read took %1 MB").arg(r.grew >> 20)));
}

// What the parser holds is followed through every kind of markup a part may hold: after a
// declaration, comments, a processing instruction, quoted values and CDATA holding '<', '>' and
// the other quote, each short, the count starts over, and megabytes of rows after them read
// under a budget that takes a few hundred kilobytes at once.
void TestHostileInput::markup_of_every_kind_followed_under_a_small_budget() {
    QByteArray sheet = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       "<!-- written by <hand>, with '>' and \"quotes\" -->"
                       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                       R"(<row r="1"><c r="A1" t="inlineStr" x='say "a>b"'><is><t><![CDATA[name<1>]]></t></is></c></row>)"
                       "<?velmora a note > with a '?' in it?><!---->";
    constexpr int ROWS = 60000;
    for (int r = 2; r <= ROWS + 1; ++r)
        sheet += "<row r=\"" + QByteArray::number(r) + "\"><c r=\"A" + QByteArray::number(r) + "\"><v>" + QByteArray::number(r) +
                 "</v></c></row>";
    sheet += "</sheetData></worksheet>";
    QVERIFY(sheet.size() > (2 << 20));
    const QByteArray workbook = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                R"(<sheets><sheet name="Sheet1" sheetId="1"/></sheets></workbook>)";
    const QString path = write(QStringLiteral("markup.xlsx"), zip_file({deflated_member(QStringLiteral("xl/workbook.xml"), workbook),
                                                                        deflated_member(QStringLiteral("xl/worksheets/sheet1.xml"), sheet)}));
    set_reader_memory_budget(qint64(1) << 20);
    QString message;
    DataFrame df;
    try {
        df = read_xlsx(path, QString());
    } catch (const VMRError &e) {
        message = e.message();
    }
    set_reader_memory_budget(0);
    QVERIFY2(message.isEmpty(), qPrintable(message));
    QCOMPARE(df.columns(), QStringList{QStringLiteral("name<1>")});
    QCOMPARE(df.num_rows(), ROWS);
    QCOMPARE(df.column(0).cell_variant(ROWS - 1).toLongLong(), ROWS + 1);
}

QTEST_GUILESS_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
