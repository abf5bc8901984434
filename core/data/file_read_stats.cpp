#include "core/data/file_read_stats.h"

#include "core/base/core_def.h"
#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/xlsx.h"
#include "core/data/large_buffers.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velmoracore {

namespace {

// The rows of the whole file, scaled from the bytes that the rows read took.
std::int64_t scale_rows(std::int64_t rows, std::int64_t bytes, std::int64_t total_bytes) {
    if (rows <= 0 || bytes <= 0)
        return rows;
    return std::llround(double(rows) * double(total_bytes) / double(bytes));
}

// Prefix of the file, mapped when it can be (only the pages touched are read).
class Prefix {
public:
    explicit Prefix(const QString &path) : m_file(path) {
        if (!m_file.open(QIODevice::ReadOnly))
            throw IOError(QStringLiteral("Could not open '%1': %2").arg(path, m_file.errorString()));
        m_size = m_file.size();
    }
    // At most max bytes from the start.
    QByteArray read(std::int64_t max) {
        m_file.seek(0);
        return m_file.read(max);
    }
    // The whole file as memory, without copying when mapping works.
    const char *map() {
        if (!m_map && m_size > 0)
            m_map = m_file.map(0, m_size);
        return reinterpret_cast<const char *>(m_map);
    }
    std::int64_t size() const { return m_size; }

private:
    QFile m_file;
    std::int64_t m_size = 0;
    uchar *m_map = nullptr;
};

// What a file that is not text is, in the preview's words; empty for text. Judged by its first
// bytes: a zip archive's signature, a NUL, or too many bytes that make no character.
QString not_text(const QString &path, const QByteArray &bytes) {
    constexpr qsizetype SAMPLE = 8 * 1024;
    const bool zip = bytes.startsWith(QByteArray("PK\x03\x04", 4)) || bytes.startsWith(QByteArray("PK\x05\x06", 4));
    if (zip && QFileInfo(path).fileName().endsWith(CoreDef::APP_FILE_TYPE, Qt::CaseInsensitive))
        return QStringLiteral("This is a Velmora AI worksheet file: its bytes are not text, so they are not shown. "
                              "Open it to see its worksheet.");
    if (zip)
        return QStringLiteral("This is a zip archive: its bytes are not text, so they are not shown.");
    const QByteArray sample = bytes.left(SAMPLE);
    bool binary = sample.contains('\0');
    if (!binary) {
        // A few stray bytes (a Latin-1 accent) still read as text; a tenth of them does not.
        const QString text = QString::fromUtf8(sample);
        qsizetype odd = 0;
        for (const QChar c : text)
            odd += c == QChar::ReplacementCharacter ||
                   (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r' && c != u'\f' && c != u'\v' && c != u'\x1b');
        binary = odd * 10 > text.size();
    }
    return binary ? QStringLiteral("This is a binary file: its bytes are not text, so they are not shown.") : QString();
}

// A text in UTF-16 (by its mark or its bytes) as its characters, its rows counted in them (and
// scaled for a longer file). A marked text whose characters are mostly past ASCII is judged as
// bytes: a binary file can start with the mark.
std::optional<FileReadStats> utf16_text_stats(const QByteArray &bytes, std::int64_t file_size) {
    const TextEncoding enc = text_encoding(bytes.constData(), std::size_t(bytes.size()));
    if (!enc.utf16())
        return std::nullopt;
    const bool whole = std::int64_t(bytes.size()) >= file_size;
    std::string utf8;
    if (!utf16_to_utf8(bytes.constData() + enc.mark_size, std::size_t(bytes.size()) - enc.mark_size,
                       enc.kind == TextMark::UTF16BE, utf8, nullptr, !whole))
        return std::nullopt;
    const QString text = QString::fromStdString(utf8);
    const qsizetype ascii = std::count_if(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (enc.mark_size && ascii * 2 < text.size())
        return std::nullopt; // without a mark, its bytes already showed text of UTF-16
    FileReadStats st;
    st.file_size = file_size;
    st.preview_text = text;
    std::int64_t lines = text.count(QLatin1Char('\n'));
    if (whole) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            ++lines;
        st.estimated_rows = lines;
    } else {
        st.estimated_rows = scale_rows(lines, bytes.size(), file_size);
        st.rows_estimated = true;
    }
    return st;
}

// The line feeds of a text, counted a stretch at a time between looks at the stop.
std::int64_t count_lines(const char *d, std::int64_t size, const ReadStop &stop) {
    std::int64_t lines = 0;
    StopPacer pace(&stop);
    for (std::int64_t at = 0; at < size; at += StopPacer::BYTES) {
        pace.at(at);
        const char *from = d + at;
        lines += std::count(from, from + std::min(StopPacer::BYTES, size - at), '\n');
    }
    return lines;
}

// Files up to exact_bytes get their rows counted to the end, not estimated from the first rows:
// one pass in the preview's task, well under a second at the default bound, which looks at the
// stop as it goes.
FileReadStats text_stats(const QString &path, Prefix &prefix, std::int64_t exact_bytes, const ReadStop &stop) {
    FileReadStats st;
    st.file_size = prefix.size();
    QByteArray bytes = prefix.read(FileReadStats::PREVIEW_TEXT_BYTES);
    if (std::optional<FileReadStats> wide = utf16_text_stats(bytes, prefix.size()))
        return *wide;
    // Its bytes as text would be noise: the preview says what the file is, without a row count.
    if (const QString kind = not_text(path, bytes); !kind.isEmpty()) {
        st.preview_text = kind;
        return st;
    }
    const bool whole = std::int64_t(bytes.size()) >= prefix.size();
    // Drop a character cut in two at the end of the prefix; a whole one stays.
    if (!whole)
        bytes.truncate(TextCut::utf8_whole(bytes));
    st.preview_text = QString::fromUtf8(bytes);
    std::int64_t lines = bytes.count('\n');
    const char *all = !whole && prefix.size() <= exact_bytes ? prefix.map() : nullptr;
    if (whole) {
        if (!bytes.isEmpty() && !bytes.endsWith('\n'))
            ++lines;
        st.estimated_rows = lines;
    } else if (all) {
        lines = count_lines(all, prefix.size(), stop);
        if (all[prefix.size() - 1] != '\n')
            ++lines;
        st.estimated_rows = lines;
    } else {
        st.estimated_rows = scale_rows(lines, bytes.size(), prefix.size());
        st.rows_estimated = true;
    }
    return st;
}

FileReadStats csv_stats(const QString &path, Prefix &prefix, std::int64_t max_rows, std::int64_t exact_bytes,
                        const std::function<bool()> &should_stop, const ReadStop &stop) {
    FileReadStats st;
    st.file_size = prefix.size();
    CsvReadOptions o;
    o.nrows = max_rows;
    o.should_stop = should_stop;
    o.preview_value_bytes = FileReadStats::PREVIEW_VALUE_BYTES;
    if (QFileInfo(path).suffix().toLower() == QLatin1String("tsv"))
        o.delimiter = '\t';
    CsvReadInfo info;
    DataFrame df = read_csv(path, o, &info);
    st.warnings = info.warnings;
    const std::int64_t rows = df.num_rows();
    st.estimated_rows = rows;
    // Counted whenever the file is within the bound: the first rows alone can end early on
    // blank lines. Fewer rows than asked for are the whole file.
    if (prefix.size() <= exact_bytes && prefix.size() > 0) {
        if (const char *d = prefix.map())
            st.estimated_rows = scan_csv_records(d, prefix.size(), o.delimiter, -1, &stop).records;
        else
            st.rows_estimated = rows >= max_rows;
    } else if (rows >= max_rows) {
        st.rows_estimated = true;
        const char *d = prefix.map();
        QByteArray head;
        if (!d)
            head = prefix.read(std::int64_t(16) << 20);
        const CsvRecordScan scan = d ? scan_csv_records(d, prefix.size(), o.delimiter, rows, &stop)
                                     : scan_csv_records(head.constData(), head.size(), o.delimiter, rows, &stop);
        const std::int64_t end = scan.end, header_end = scan.header_end;
        if (end > header_end)
            st.estimated_rows = scale_rows(rows, end - header_end, prefix.size() - header_end);
    }
    st.preview_df = std::move(df);
    return st;
}

FileReadStats json_stats(const QString &path, Prefix &prefix, std::int64_t max_rows, std::int64_t exact_bytes,
                         const std::function<bool()> &should_stop, const ReadStop &stop) {
    FileReadStats st;
    st.file_size = prefix.size();
    // The layout the load reads it in: a ".json" as its text shows, JSON lines by their name
    // (a first line that reads as an object of columns is still one record, as the load reads it).
    const JsonLayout layout =
        QFileInfo(path).suffix().toLower() == QLatin1String("json") ? detect_json_layout(path) : JsonLayout::LINES;
    if (layout == JsonLayout::COLUMNS)
        return text_stats(path, prefix, exact_bytes, stop); // its first rows cannot be cut from it
    JsonReadInfo info;
    DataFrame df = read_json(path, layout, max_rows, &info, nullptr, should_stop, FileReadStats::PREVIEW_VALUE_BYTES);
    st.warnings = info.warnings;
    const std::int64_t rows = df.num_rows();
    st.estimated_rows = info.complete ? rows : scale_rows(rows, info.bytes_parsed, prefix.size());
    st.rows_estimated = !info.complete;
    st.preview_df = std::move(df);
    return st;
}

FileReadStats xlsx_stats(const QString &path, Prefix &prefix, std::int64_t max_rows, const QString &sheet_name,
                         const std::function<bool()> &should_stop) {
    FileReadStats st;
    st.file_size = prefix.size();
    XlsxReadInfo info;
    // Its shared strings are read whole whatever the rows wanted, and a sheet of many columns
    // is long before its first rows end: the stop is looked at throughout.
    DataFrame df = read_xlsx(path, sheet_name, max_rows, &info, should_stop, FileReadStats::PREVIEW_VALUE_BYTES);
    st.warnings = info.warnings;
    st.estimated_rows = info.total_rows;
    if (!st.estimated_rows && info.complete)
        st.estimated_rows = df.num_rows();
    st.preview_df = std::move(df);
    return st;
}

} // namespace

FileReadStats LocalFile::get_file_read_stats(const QString &file_path, std::int64_t max_rows, const QString &sheet_name,
                                             std::int64_t exact_count_bytes, const std::function<bool()> &should_stop) {
    max_rows = std::max<std::int64_t>(max_rows, 1);
    const QFileInfo fi(file_path);
    if (!fi.exists())
        throw IOError(QStringLiteral("File not found: %1").arg(file_path));
    if (fi.isDir())
        throw IOError(QStringLiteral("'%1' is a folder, not a file").arg(file_path));
    // Nor a pipe or a device: opening one could wait for ever.
    if (const QString why = refusal_to_read(file_path); !why.isEmpty())
        throw IOError(why);
    Prefix prefix(file_path);
    if (prefix.size() == 0) {
        FileReadStats st;
        st.preview_text = QString();
        st.estimated_rows = 0;
        st.file_size = 0;
        return st;
    }
    const ReadStop stop(should_stop, fi.fileName());
    try {
        switch (data_file_kind(file_path)) {
        case DataFileKind::CSV:
            if (fi.suffix().toLower() == QLatin1String("txt")) {
                // Plain text as often as delimited text: a text that is no table is shown as text.
                try {
                    return csv_stats(file_path, prefix, max_rows, exact_count_bytes, should_stop, stop);
                } catch (const ValueError &) {
                    return text_stats(file_path, prefix, exact_count_bytes, stop);
                }
            }
            return csv_stats(file_path, prefix, max_rows, exact_count_bytes, should_stop, stop);
        case DataFileKind::JSON: return json_stats(file_path, prefix, max_rows, exact_count_bytes, should_stop, stop);
        case DataFileKind::XLSX: return xlsx_stats(file_path, prefix, max_rows, sheet_name, should_stop);
        case DataFileKind::PARQUET: {
            FileReadStats st;
            st.file_size = prefix.size();
            ParquetReadInfo info;
            // The first rows' row groups are decoded whole: one of a whole file is all of it.
            st.preview_df = read_parquet(file_path, max_rows, &info, should_stop);
            st.estimated_rows = info.total_rows;
            st.warnings = info.warnings;
            return st;
        }
        case DataFileKind::UNKNOWN: break;
        }
        // Its text is shown, but a load reads no such file: where its name says data ("t.csv.gz",
        // "rows.jsonl.bak") the preview says the load refuses it. Notes and logs are only shown.
        FileReadStats st = text_stats(file_path, prefix, exact_count_bytes, stop);
        const QStringList inner = fi.completeSuffix().toLower().split(QLatin1Char('.'));
        static const QStringList data_kinds{QStringLiteral("csv"), QStringLiteral("tsv"), QStringLiteral("json"),
                                            QStringLiteral("jsonl"), QStringLiteral("ndjson"), QStringLiteral("xlsx"),
                                            QStringLiteral("parquet"), QStringLiteral("pq")};
        if (std::any_of(inner.begin(), inner.end(), [&](const QString &s) { return data_kinds.contains(s); }))
            st.warnings << QStringLiteral("'%1' is no kind of file a load reads (CSV, TSV, TXT, JSON, JSONL, NDJSON, XLSX or "
                                          "Parquet, by its last extension): the preview shows its first bytes, and a load "
                                          "refuses it.")
                               .arg(fi.fileName());
        return st;
    } catch (const ReadCancelled &) {
        // Its first rows read before the count are not kept for the next read either.
        give_back_after_refusal();
        throw;
    } catch (const std::bad_alloc &) {
        throw MemoryError(QStringLiteral("Not enough memory to preview %1").arg(file_path));
    }
}

} // namespace velmoracore
