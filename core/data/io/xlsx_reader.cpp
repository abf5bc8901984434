#include "core/data/io/xlsx.h"

#include "core/base/text_cut.h"
#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/read_stop.h"
#include "core/data/io/text_codec.h"
#include "core/data/io/xlsx_detail.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmoracore {
namespace xlsx {

namespace {

constexpr int MAX_COLS = 16384;
constexpr std::int64_t MAX_ROWS = 1048576;

std::atomic<std::int64_t> g_max_cells{0};

std::int64_t max_cells() {
    const std::int64_t v = g_max_cells.load();
    if (v > 0)
        return v;
    // About 24 bytes a cell while reading and building the frame; stay within 80% of memory.
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    const double mem = pages > 0 && page_size > 0 ? double(pages) * double(page_size) : 8e9;
    return std::int64_t(mem * 0.8 / 24.0);
}

class SheetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the _xHHHH_ escapes OOXML uses for characters XML cannot carry.
QString decode_ooxml_escapes(const QString &s) {
    if (!s.contains(QLatin1String("_x")))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        // Exactly four hex digits, as writers escape them (a literal "_x005F_" is an escaped "_").
        if (s[i] == QLatin1Char('_') && i + 6 < s.size() && s[i + 1] == QLatin1Char('x') && s[i + 6] == QLatin1Char('_')) {
            const QStringView hex = QStringView(s).mid(i + 2, 4);
            if (std::all_of(hex.begin(), hex.end(), [](QChar c) { return c.unicode() < 128 && std::isxdigit(c.unicode()); })) {
                out += QChar(char16_t(hex.toUInt(nullptr, 16)));
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// pandas' default missing-value texts.
bool is_na_text(std::string_view s) {
    static const std::unordered_set<std::string_view> markers = {
        "",     "#N/A",   "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A",    "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};
    return markers.count(s) > 0;
}

// TEXT is a shared string (its index), ITEXT a text written in the cell itself (its place in
// the column's own texts); both read as text.
// UINT: a number cell's whole number past int64 (its bits in i).
enum class Kind : std::uint8_t { NONE, BOOL, INT, FLOAT, DATE, TIME, TEXT, ITEXT, UINT };
constexpr int KIND_COUNT = 9;

// One parsed cell value: a kind and 64 bits (INT, UINT, BOOL, DATE/TIME in ns, FLOAT's bits, or
// a text's reference).
struct Value {
    Kind kind = Kind::NONE;
    std::int64_t i = 0;
    double d() const { return std::bit_cast<double>(i); }
    void set_double(double v) { i = std::bit_cast<std::int64_t>(v); }
};

// A byte array that grows in place: small ones on the heap, large ones in a mapping of their
// own, grown by the kernel without a copy and returned to the system the moment they are
// freed (so the columns built from them never stand beside a heap that kept their pages).
// New bytes read as zero; a mapping's are never written until used.
class GrowBytes {
public:
    GrowBytes() = default;
    GrowBytes(const GrowBytes &) = delete;
    GrowBytes &operator=(const GrowBytes &) = delete;
    GrowBytes(GrowBytes &&o) noexcept : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)), mapped_(o.mapped_) {}
    GrowBytes &operator=(GrowBytes &&o) noexcept {
        if (this != &o) {
            release();
            p_ = std::exchange(o.p_, nullptr);
            cap_ = std::exchange(o.cap_, 0);
            mapped_ = o.mapped_;
        }
        return *this;
    }
    ~GrowBytes() { release(); }

    char *data() const { return p_; }
    std::size_t capacity() const { return cap_; }

    // At least bytes of room; doubles so that appends cost amortised constant time.
    void reserve(std::size_t bytes) {
        if (bytes <= cap_)
            return;
        std::size_t want = std::max<std::size_t>({bytes, cap_ * 2, 64});
        if (want < MAP_FROM) {
            char *q = static_cast<char *>(std::realloc(p_, want));
            if (!q)
                throw std::bad_alloc();
            std::memset(q + cap_, 0, want - cap_);
            p_ = q;
            cap_ = want;
            return;
        }
        want = (want + PAGE - 1) / PAGE * PAGE;
        if (mapped_) {
            void *q = ::mremap(p_, cap_, want, MREMAP_MAYMOVE);
            if (q == MAP_FAILED)
                throw std::bad_alloc();
            p_ = static_cast<char *>(q);
        } else {
            void *q = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (q == MAP_FAILED)
                throw std::bad_alloc();
            if (cap_)
                std::memcpy(q, p_, cap_);
            std::free(p_);
            p_ = static_cast<char *>(q);
            mapped_ = true;
        }
        cap_ = want;
    }

    void release() noexcept {
        if (!p_)
            return;
        if (mapped_)
            ::munmap(p_, cap_);
        else
            std::free(p_);
        p_ = nullptr;
        cap_ = 0;
        mapped_ = false;
    }

private:
    // Small enough that a sheet of 16,384 sparse columns keeps little on the heap.
    static constexpr std::size_t MAP_FROM = 16 * 1024;
    static constexpr std::size_t PAGE = 4096;
    char *p_ = nullptr;
    std::size_t cap_ = 0;
    bool mapped_ = false;
};

// The texts of one column or of the shared strings: each one its length, then its bytes.
class TextPool {
public:
    // Appends a text; returns its reference.
    std::int64_t add(std::string_view t) {
        const std::uint32_t n = std::uint32_t(t.size());
        if (t.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::bad_alloc();
        const std::size_t at = size_;
        buf_.reserve(at + sizeof n + t.size());
        std::memcpy(buf_.data() + at, &n, sizeof n);
        if (!t.empty())
            std::memcpy(buf_.data() + at + sizeof n, t.data(), t.size());
        size_ = at + sizeof n + t.size();
        return std::int64_t(at);
    }
    std::string_view at(std::int64_t ref) const {
        std::uint32_t n;
        std::memcpy(&n, buf_.data() + ref, sizeof n);
        return {buf_.data() + ref + sizeof n, n};
    }
    std::size_t bytes() const { return size_; }
    std::size_t held() const { return buf_.capacity(); }
    void release() noexcept {
        buf_.release();
        size_ = 0;
    }

private:
    GrowBytes buf_;
    std::size_t size_ = 0;
};

// The cells of one sheet column as they stream in: a kind and a value per sheet row from the
// column's first row on (9 bytes a row), and the texts written in its cells. Duplicates of a
// cell overwrite it (the last one wins, as in Excel).
class ColumnCells {
public:
    void put(std::int64_t row, const Value &v) {
        if (base_ < 0) {
            base_ = row;
        } else if (row < base_) {
            // A row given before the column's first one (rare): room is made in front.
            const std::size_t shift = std::size_t(base_ - row), used = std::size_t(len_);
            grow(used + shift);
            std::memmove(kinds_.data() + shift, kinds_.data(), used);
            // Only what held cells is cleared: the rest reads as zero already, so a hostile
            // sheet's far-apart rows touch no more pages than its cells.
            std::memset(kinds_.data(), 0, std::min(shift, used));
            std::memmove(vals_.data() + shift * 8, vals_.data(), used * 8);
            base_ = row;
            len_ += std::int64_t(shift);
        }
        const std::size_t k = std::size_t(row - base_);
        if (std::int64_t(k) >= len_) {
            grow(k + 1);
            len_ = std::int64_t(k) + 1;
        }
        kinds_.data()[k] = char(v.kind);
        std::memcpy(vals_.data() + k * 8, &v.i, 8);
    }

    // The value at a sheet row (NONE outside the cells seen).
    Value get(std::int64_t row) const {
        Value v;
        if (row < base_ || row >= base_ + len_)
            return v;
        const std::size_t k = std::size_t(row - base_);
        v.kind = Kind(kinds_.data()[k]);
        std::memcpy(&v.i, vals_.data() + k * 8, 8);
        return v;
    }

    bool empty() const { return base_ < 0; }
    std::int64_t first_row() const { return base_; }
    // What its buffers hold, grown room included.
    std::int64_t held() const { return std::int64_t(kinds_.capacity() + vals_.capacity() + texts_.held()); }
    TextPool &texts() { return texts_; }
    const TextPool &texts() const { return texts_; }

    void release() noexcept {
        kinds_.release();
        vals_.release();
        texts_.release();
        base_ = -1;
        len_ = 0;
    }

private:
    void grow(std::size_t rows) {
        kinds_.reserve(rows);
        vals_.reserve(rows * 8);
    }
    std::int64_t base_ = -1;
    std::int64_t len_ = 0;
    GrowBytes kinds_, vals_;
    TextPool texts_;
};

// Parses an integer literal exactly ("-12"; no sign-less leading zeros issue for values).
bool parse_int_exact(std::string_view t, std::int64_t &out) {
    if (t.empty())
        return false;
    const char *b = t.data(), *e = t.data() + t.size();
    if (*b == '+')
        ++b;
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

bool is_integer_literal(std::string_view t) {
    std::size_t k = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (k == t.size())
        return false;
    for (; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9')
            return false;
    return true;
}

bool parse_double(std::string_view t, double &out) {
    if (t.empty())
        return false;
    const char *b = t.data(), *e = t.data() + t.size();
    if (*b == '+')
        ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec == std::errc() && r.ptr == e)
        return true;
    // pandas also reads the words for infinity.
    std::string low(t);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity") {
        out = INFINITY;
        return true;
    }
    if (low == "-inf" || low == "-infinity") {
        out = -INFINITY;
        return true;
    }
    return false;
}

// A cell stored as text is text however it looks ("007", "1e5", "TRUE" stay as written); only
// a marker of a missing value reads as none, as pandas reads the cells. Inference is for cells
// that carry no type. A text comes back as TEXT with no reference; the caller sets it.
Value text_cell(std::string_view t) {
    Value v;
    if (!is_na_text(t))
        v.kind = Kind::TEXT;
    return v;
}

struct Workbook {
    QString name;
    QuaZip *zip = nullptr;
    QString refused; // why a part's reading was stopped, for the read's error
    bool bomb = false; // refused as a part that inflates past what a workbook's part holds
    bool date1904 = false;
    std::vector<DateKind> xf_date; // per cellXfs index
    TextPool sst;                  // the shared strings
    std::vector<Value> sst_class;  // each one's classification (TEXT: its reference into sst)
    std::uint32_t sst_count = 0;
    std::optional<std::int64_t> nrows; // data rows wanted; the sheet is not parsed past them
    const ReadStop *stop = nullptr;    // looked at as the parts inflate
    bool stopped = false;              // a part's reading ended for the stop
    // A preview's bound on each text (0: none): the texts past it hold their first bytes.
    std::int64_t value_cap = 0;
    std::vector<char> sst_cut;                         // each shared string was cut
    std::vector<std::pair<int, std::int64_t>> cuts;    // the cells (column, row) holding a cut text
};

QString prefix(const QString &name) { return QStringLiteral("Cannot read Excel file \"%1\": ").arg(name); }

// A part as the XML parser reads it, bounded twice. The parser holds a run of text (from one
// tag to the next '<', whatever '>' it holds) and a tag, comment or declaration whole before
// it hands it over, so what it holds is counted against the read's budget as the part
// inflates: a few megabytes of archive holding gigabytes of blanks are refused before they are
// held. And a part inflates to at most MAX_RATIO times its compressed size (the sheets Excel
// and the libraries write inflate some 10 to 30 times) and MAX_BUDGETS times the budget, so
// that gigabytes of empty tags from a few megabytes are refused before they are parsed.
class MemberDevice : public QIODevice {
public:
    // The parser keeps two bytes a character, and the reader a copy of as many.
    static constexpr std::int64_t HELD_PER_BYTE = 4;
    static constexpr std::int64_t MAX_RATIO = 200;
    static constexpr std::int64_t MAX_BUDGETS = 8;
    // Parts below this are never refused for their ratio: they parse in a moment.
    static constexpr std::int64_t RATIO_FREE_BYTES = std::int64_t(64) << 20;

    MemberDevice(std::unique_ptr<QuaZipFile> file, Workbook &wb, const QString &member)
        : m_file(std::move(file)), m_wb(wb), m_member(member), m_budget_view(current_read_budget()),
          m_budget(m_budget_view.bytes), m_pace(wb.stop) {
        // The compressed size as declared, which cannot exceed the archive's.
        const QIODevice *archive = wb.zip->getIoDevice();
        m_compressed = std::max<std::int64_t>(0, m_file->csize());
        if (archive && archive->size() > 0)
            m_compressed = std::min<std::int64_t>(m_compressed, archive->size());
        m_max_inflated = std::min(MAX_BUDGETS * m_budget, std::max(RATIO_FREE_BYTES, MAX_RATIO * m_compressed));
        // A part that says it is larger is refused before any of it is parsed.
        if (m_file->usize() > m_max_inflated) {
            if (by_ratio())
                throw ValueError(inflate_refusal());
            throw MemoryError(inflate_refusal());
        }
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 max) override {
        if (!m_wb.refused.isEmpty() || m_wb.stopped)
            return -1;
        // Every part's parse comes through here: the stop is looked at every megabyte or so
        // inflated, and ends the parse as a refusal does (no exception through the parser).
        if (m_pace.seen_at(m_inflated)) {
            m_wb.stopped = true;
            return -1;
        }
        const qint64 n = m_file->read(data, max);
        if (n <= 0)
            return n;
        m_inflated += n;
        if (m_inflated > m_max_inflated) {
            m_wb.refused = inflate_refusal();
            m_wb.bomb = by_ratio();
            return -1;
        }
        scan(data, data + n);
        if (m_held * HELD_PER_BYTE > m_budget) {
            m_wb.refused = prefix(m_wb.name) +
                           QStringLiteral("the part \"%1\" holds more than %2 MB of text without a tag, which a read of "
                                          "it would need %3 times over%4. Nothing was read.")
                               .arg(m_member)
                               .arg(megabytes(m_budget / HELD_PER_BYTE))
                               .arg(HELD_PER_BYTE)
                               .arg(m_budget_view.beyond());
            return -1;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Whether the bound a part met is its ratio to its compressed size, not the memory a read may
    // take: a part past it is made to inflate (a ZIP bomb), whatever memory there is.
    bool by_ratio() const { return m_max_inflated < MAX_BUDGETS * m_budget; }

    QString inflate_refusal() const {
        if (by_ratio())
            return prefix(m_wb.name) +
                   QStringLiteral("the part \"%1\" inflates to more than %2 MB from %3 KB, more than a workbook's part holds: at "
                                  "most %4 times its compressed size (the sheets Excel and other writers make inflate some 10 "
                                  "to 30 times). It is made to inflate, as a ZIP bomb is, not to hold a table. Nothing was read.")
                       .arg(m_member)
                       .arg(megabytes(m_max_inflated))
                       .arg(QLocale(QLocale::English).toString(qint64((m_compressed + 1023) >> 10)))
                       .arg(MAX_RATIO);
        return prefix(m_wb.name) +
               QStringLiteral("the part \"%1\" inflates to more than %2 MB from %3 KB, more than a workbook's part holds: at "
                              "most %4 times its compressed size and %5 times the %6 MB a read may take "
                              "(general/reader_memory_percent of this machine's memory). Nothing was read.")
                   .arg(m_member)
                   .arg(megabytes(m_max_inflated))
                   .arg(QLocale(QLocale::English).toString(qint64((m_compressed + 1023) >> 10)))
                   .arg(MAX_RATIO)
                   .arg(MAX_BUDGETS)
                   .arg(megabytes(m_budget));
    }

    // Where the parser is, as far as what it holds goes: in text, just past a '<', in a tag
    // (or in one of its quoted values), or in a comment, CDATA section, processing
    // instruction or declaration, each of which ends only at its own closing.
    enum class At : std::uint8_t { TEXT, OPEN, BANG, TAG, QUOTE, COMMENT, CDATA, PI, DECL, DECL_QUOTE };

    // Follows the markup through [p, e) and sets m_held to the bytes since the '<' that opened
    // the current tag or the current run of text's tag.
    void scan(const char *p, const char *e) {
        const char *begin = p;
        const char *mark = nullptr; // the last '<' that opened markup here
        while (p < e) {
            switch (m_at) {
            case At::TEXT: {
                const char *lt = static_cast<const char *>(std::memchr(p, '<', std::size_t(e - p)));
                if (!lt) {
                    p = e;
                    break;
                }
                mark = lt;
                m_at = At::OPEN;
                p = lt + 1;
                break;
            }
            case At::OPEN: {
                const char c = *p++;
                m_at = c == '?' ? At::PI : c == '!' ? At::BANG : c == '>' ? At::TEXT : At::TAG;
                if (m_at == At::TAG && (c == '"' || c == '\'')) {
                    m_quote = c;
                    m_at = At::QUOTE;
                }
                m_run = 0;
                break;
            }
            case At::BANG: {
                const char c = *p++;
                m_at = c == '-' ? At::COMMENT : c == '[' ? At::CDATA : At::DECL;
                m_depth = 0;
                m_run = 0;
                if (m_at == At::DECL)
                    decl_byte(c);
                break;
            }
            case At::TAG:
                while (p < e && *p != '>' && *p != '"' && *p != '\'')
                    ++p;
                if (p < e) {
                    if (*p == '>') {
                        m_at = At::TEXT;
                    } else {
                        m_quote = *p;
                        m_at = At::QUOTE;
                    }
                    ++p;
                }
                break;
            case At::QUOTE: {
                const char *q = static_cast<const char *>(std::memchr(p, m_quote, std::size_t(e - p)));
                p = q ? q + 1 : e;
                if (q)
                    m_at = At::TAG;
                break;
            }
            case At::COMMENT:
            case At::CDATA: {
                // Ends at "-->" or "]]>": '>' after two of the closing character.
                const char close = m_at == At::COMMENT ? '-' : ']';
                for (; p < e && m_at != At::TEXT; ++p) {
                    if (*p == '>' && m_run >= 2)
                        m_at = At::TEXT;
                    m_run = *p == close ? m_run + 1 : 0;
                }
                break;
            }
            case At::PI:
                for (; p < e && m_at != At::TEXT; ++p) {
                    if (*p == '>' && m_run == 1)
                        m_at = At::TEXT;
                    m_run = *p == '?' ? 1 : 0;
                }
                break;
            case At::DECL:
            case At::DECL_QUOTE:
                for (; p < e && m_at != At::TEXT; ++p)
                    decl_byte(*p);
                break;
            }
        }
        m_held = mark ? std::int64_t(e - mark) : m_held + std::int64_t(e - begin);
    }

    // A declaration (a document type with its internal subset) ends at a '>' outside its
    // brackets and quoted values.
    void decl_byte(char c) {
        if (m_at == At::DECL_QUOTE) {
            if (c == m_quote)
                m_at = At::DECL;
        } else if (c == '"' || c == '\'') {
            m_quote = c;
            m_at = At::DECL_QUOTE;
        } else if (c == '[') {
            ++m_depth;
        } else if (c == ']') {
            m_depth = std::max(0, m_depth - 1);
        } else if (c == '>' && m_depth == 0) {
            m_at = At::TEXT;
        }
    }

    std::unique_ptr<QuaZipFile> m_file;
    Workbook &m_wb;
    QString m_member;
    ReadBudget m_budget_view;
    std::int64_t m_budget;
    std::int64_t m_compressed = 0;
    std::int64_t m_max_inflated = 0;
    std::int64_t m_inflated = 0;
    std::int64_t m_held = 0; // bytes since the '<' that opened the current tag or text's tag
    At m_at = At::TEXT;
    char m_quote = '"';
    int m_run = 0;   // closing characters seen in a row (comment, CDATA, processing instruction)
    int m_depth = 0; // brackets open in a declaration
    StopPacer m_pace;
};

std::unique_ptr<QIODevice> open_member(Workbook &wb, const QString &member, bool required) {
    if (!wb.zip->setCurrentFile(member, QuaZip::csInsensitive)) {
        if (required)
            throw ValueError(prefix(wb.name) + QStringLiteral("the workbook has no part \"%1\"; it is not a valid .xlsx file.").arg(member));
        return nullptr;
    }
    auto f = std::make_unique<QuaZipFile>(wb.zip);
    if (!f->open(QIODevice::ReadOnly))
        throw ValueError(prefix(wb.name) + QStringLiteral("the part \"%1\" cannot be opened (damaged or encrypted).").arg(member));
    return std::make_unique<MemberDevice>(std::move(f), wb, member);
}

void check_xml(const QXmlStreamReader &xml, const Workbook &wb, const QString &member) {
    if (wb.stopped)
        throw wb.stop->cancelled();
    if (!wb.refused.isEmpty()) {
        if (wb.bomb)
            throw ValueError(wb.refused);
        throw MemoryError(wb.refused);
    }
    if (xml.hasError())
        throw ValueError(prefix(wb.name) + QStringLiteral("the part \"%1\" is damaged (%2 at line %3).")
                                               .arg(member, xml.errorString())
                                               .arg(xml.lineNumber()));
}

// A part read from the archive is complete: running out of data ends the reading (as an
// error) instead of waiting for more, as a premature end would on a socket.
bool more(const QXmlStreamReader &xml) { return !xml.atEnd() && !xml.hasError(); }

// Text of a <si> or <is> element: its <t> children and those of its <r> runs, without the
// phonetic runs (<rPh>). With cap > 0 (a preview) it keeps a few characters more than cap
// bytes need, and *cut says whether it left any out.
QString read_rich_text(QXmlStreamReader &xml, std::int64_t cap = 0, bool *cut = nullptr) {
    QString out;
    int depth = 1, ph = 0;
    while (depth > 0 && more(xml)) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::StartElement) {
            ++depth;
            if (xml.name() == QLatin1String("rPh")) {
                ++ph;
            } else if (xml.name() == QLatin1String("t") && cap > 0) {
                // Its characters as they come, past the bound left out.
                for (int d = 1; d > 0 && more(xml);) {
                    const auto inner = xml.readNext();
                    if (inner == QXmlStreamReader::StartElement)
                        ++d;
                    else if (inner == QXmlStreamReader::EndElement)
                        --d;
                    else if (!ph && (inner == QXmlStreamReader::Characters || inner == QXmlStreamReader::EntityReference)) {
                        const QStringView t = xml.text();
                        const qsizetype room = std::max<qsizetype>(qsizetype(cap) + 8 - out.size(), 0);
                        if (t.size() > room && cut)
                            *cut = true;
                        out += t.left(room);
                    }
                }
                --depth;
            } else if (xml.name() == QLatin1String("t")) {
                const QString t = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                --depth;
                if (!ph)
                    out += t;
            }
        } else if (tok == QXmlStreamReader::EndElement) {
            --depth;
            if (xml.name() == QLatin1String("rPh") && ph > 0)
                --ph;
        }
    }
    return decode_ooxml_escapes(out);
}

struct SheetRef {
    QString name;
    QString rid;
};

QString resolve_target(const QString &base_dir, const QString &target) {
    QString t = target;
    if (t.startsWith(QLatin1Char('/')))
        return t.mid(1);
    QStringList parts = base_dir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &p : t.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".."))
            parts.isEmpty() ? void() : parts.removeLast();
        else if (p != QLatin1String("."))
            parts << p;
    }
    return parts.join(QLatin1Char('/'));
}

void read_styles(Workbook &wb, const QString &member) {
    auto f = open_member(wb, member, false);
    if (!f)
        return;
    QXmlStreamReader xml(f.get());
    QHash<int, QString> custom;
    bool in_xfs = false;
    while (more(xml)) {
        const auto tok = xml.readNext();
        if (tok == QXmlStreamReader::StartElement) {
            if (xml.name() == QLatin1String("numFmt")) {
                const auto a = xml.attributes();
                custom.insert(a.value(QLatin1String("numFmtId")).toInt(), a.value(QLatin1String("formatCode")).toString());
            } else if (xml.name() == QLatin1String("cellXfs")) {
                in_xfs = true;
            } else if (in_xfs && xml.name() == QLatin1String("xf")) {
                const int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
                if (wb.xf_date.size() >= 1u << 20)
                    throw ValueError(prefix(wb.name) + QStringLiteral("the styles part has too many cell formats."));
                wb.xf_date.push_back(date_kind_of_format(id, custom.value(id)));
            }
        } else if (tok == QXmlStreamReader::EndElement && xml.name() == QLatin1String("cellXfs")) {
            in_xfs = false;
        }
    }
    check_xml(xml, wb, member);
}

// A preview's text at most cap bytes long, to a character's end; whether it was longer.
bool cut_utf8(QByteArray &s, std::int64_t cap) {
    if (cap <= 0 || s.size() <= cap)
        return false;
    qsizetype k = qsizetype(cap);
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
        --k;
    s.truncate(k);
    return true;
}

void read_shared_strings(Workbook &wb, const QString &member) {
    auto f = open_member(wb, member, false);
    if (!f)
        return;
    QXmlStreamReader xml(f.get());
    std::int64_t bytes = 0;
    while (more(xml)) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("si")) {
            bool cut = false;
            QByteArray s = read_rich_text(xml, wb.value_cap, &cut).toUtf8();
            if (wb.value_cap > 0)
                wb.sst_cut.push_back(cut_utf8(s, wb.value_cap) || cut);
            bytes += std::int64_t(s.size()) + 32;
            if (bytes > max_cells() * 8 || wb.sst_class.size() >= std::numeric_limits<std::uint32_t>::max())
                throw MemoryError(prefix(wb.name) + QStringLiteral("its shared strings need more memory than is available."));
            const std::string_view t(s.constData(), std::size_t(s.size()));
            Value v = text_cell(t);
            if (v.kind == Kind::TEXT)
                v.i = wb.sst.add(t); // a marker of a missing value is kept as none
            wb.sst_class.push_back(v);
        }
    }
    check_xml(xml, wb, member);
    wb.sst_count = std::uint32_t(wb.sst_class.size());
}

std::string_view latin1_view(QStringView v, std::string &buf) {
    buf.resize(std::size_t(v.size()));
    for (qsizetype i = 0; i < v.size(); ++i) {
        const char16_t c = v[i].unicode();
        buf[std::size_t(i)] = c < 128 ? char(c) : '?';
    }
    return std::string_view(buf).substr(0, std::size_t(v.size()));
}

std::optional<std::int64_t> parse_iso_datetime(const QString &text) {
    // Qt reads the fraction to the millisecond: the digits past the seconds are read here.
    QString t = text;
    std::int64_t frac_ns = 0;
    static const QRegularExpression fraction(QStringLiteral("T\\d\\d:\\d\\d:\\d\\d(\\.\\d+)"));
    const QRegularExpressionMatch m = fraction.match(t);
    if (m.hasMatch()) {
        const QString digits = m.captured(1).mid(1);
        for (int k = 0; k < 9; ++k)
            frac_ns = frac_ns * 10 + (k < digits.size() ? digits[k].digitValue() : 0);
        t.remove(m.capturedStart(1), m.capturedLength(1));
    }
    QDateTime dt = QDateTime::fromString(t, Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (!d.isValid())
            return std::nullopt;
        dt = QDateTime(d, QTime(0, 0), Qt::UTC);
    }
    if (dt.timeSpec() == Qt::LocalTime)
        dt = QDateTime(dt.date(), dt.time(), Qt::UTC);
    const qint64 secs = dt.toSecsSinceEpoch();
    // Outside datetime64[ns] (years 1677 to 2262): missing.
    std::int64_t ns;
    if (__builtin_mul_overflow(std::int64_t(secs), 1000000000LL, &ns) || __builtin_add_overflow(ns, frac_ns, &ns) ||
        ns == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return ns;
}

struct Sheet {
    std::vector<ColumnCells> cols;
    std::int64_t cells = 0;
    std::int64_t max_row = -1;
    std::int64_t first_row = -1;  // first row holding a cell
    std::int64_t dim_last_row = -1; // last row of the sheet's own dimension, when it gives one
    bool cut = false;             // parsing stopped at the row bound
};

// Reads the cells of one worksheet part into per-column lists.
void read_sheet(Workbook &wb, const QString &member, Sheet &sheet) {
    auto f = open_member(wb, member, true);
    QXmlStreamReader xml(f.get());
    std::int64_t row = -1;
    int next_col = 0;
    std::string buf;
    QString v_text;
    QByteArray utf8;
    std::string_view inline_text;
    const std::int64_t cell_limit = max_cells();
    while (more(xml)) {
        const auto tok = xml.readNext();
        if (tok != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        if (name == QLatin1String("dimension")) {
            const QStringView ref = xml.attributes().value(QLatin1String("ref"));
            const qsizetype colon = ref.indexOf(QLatin1Char(':'));
            int c = 0;
            std::int64_t r = -1;
            if (parse_cell_ref(colon < 0 ? ref : ref.mid(colon + 1), c, r))
                sheet.dim_last_row = r;
            continue;
        }
        if (name == QLatin1String("row")) {
            const auto r = xml.attributes().value(QLatin1String("r"));
            bool ok = false;
            const std::int64_t rn = r.isEmpty() ? row + 2 : r.toLongLong(&ok);
            if (!r.isEmpty() && !ok)
                throw ValueError(prefix(wb.name) + QStringLiteral("row number \"%1\" in \"%2\" is invalid.").arg(r.toString(), member));
            if (rn < 1 || rn > MAX_ROWS)
                throw ValueError(prefix(wb.name) + QStringLiteral("row number %1 in \"%2\" is outside a sheet.").arg(rn).arg(member));
            row = rn - 1;
            next_col = 0;
            if (wb.nrows && sheet.first_row >= 0 && row > sheet.first_row + *wb.nrows) {
                sheet.cut = true;
                return;
            }
            continue;
        }
        if (name != QLatin1String("c"))
            continue;
        if (row < 0)
            row = 0;
        const auto attrs = xml.attributes();
        int col = next_col;
        std::int64_t cell_row = row;
        const auto ref = attrs.value(QLatin1String("r"));
        if (!ref.isEmpty() && !parse_cell_ref(ref, col, cell_row))
            throw ValueError(prefix(wb.name) + QStringLiteral("cell reference \"%1\" in \"%2\" is invalid.").arg(ref.toString(), member));
        if (col >= MAX_COLS)
            throw ValueError(prefix(wb.name) + QStringLiteral("cell \"%1\" lies outside a sheet.").arg(ref.toString()));
        next_col = col + 1;
        const QStringView type = attrs.value(QLatin1String("t"));
        const auto s_attr = attrs.value(QLatin1String("s"));
        const int style = s_attr.isEmpty() ? 0 : s_attr.toInt();
        const DateKind dk = style >= 0 && std::size_t(style) < wb.xf_date.size() ? wb.xf_date[std::size_t(style)] : DateKind::NONE;

        // Children: <v>, <is>, <f>. The value text is gathered into a reused buffer.
        v_text.resize(0);
        bool has_v = false, has_is = false, has_f = false, in_v = false, text_cut = false;
        QString is_text;
        int depth = 1;
        while (depth > 0 && more(xml)) {
            const auto t = xml.readNext();
            if (t == QXmlStreamReader::StartElement) {
                if (xml.name() == QLatin1String("v")) {
                    has_v = in_v = true;
                    ++depth;
                } else if (xml.name() == QLatin1String("is")) {
                    is_text = read_rich_text(xml, wb.value_cap, &text_cut);
                    has_is = true;
                } else {
                    has_f = has_f || xml.name() == QLatin1String("f");
                    xml.skipCurrentElement();
                }
            } else if (t == QXmlStreamReader::Characters) {
                if (in_v && wb.value_cap > 0 && v_text.size() + xml.text().size() > wb.value_cap + 8) {
                    // A preview keeps the start of a long value (a formula's text).
                    v_text.append(xml.text().left(std::max<qsizetype>(qsizetype(wb.value_cap) + 8 - v_text.size(), 0)));
                    text_cut = true;
                } else if (in_v) {
                    v_text.append(xml.text());
                }
            } else if (t == QXmlStreamReader::EndElement) {
                in_v = false;
                --depth;
            }
        }
        check_xml(xml, wb, member);
        // A formula saved without its result (openpyxl writes an empty <v/>) has no value yet.
        if (has_f && !has_is && QStringView(v_text).trimmed().isEmpty())
            continue;

        Value val;
        if (type == QLatin1String("s")) {
            bool ok = false;
            const uint idx = has_v ? QStringView(v_text).trimmed().toUInt(&ok) : 0;
            if (!has_v)
                continue;
            if (!ok || idx >= wb.sst_count)
                throw ValueError(prefix(wb.name) + QStringLiteral("cell %1 of \"%2\" refers to shared string %3, which does not exist.")
                                                       .arg(ref.toString(), member, v_text));
            val = wb.sst_class[idx];
            if (wb.value_cap > 0 && wb.sst_cut[idx])
                wb.cuts.emplace_back(col, cell_row);
        } else if (type == QLatin1String("inlineStr") || type == QLatin1String("str")) {
            const QString text = has_is ? is_text : decode_ooxml_escapes(v_text);
            if (!has_is && !has_v)
                continue;
            utf8 = text.toUtf8();
            if ((cut_utf8(utf8, wb.value_cap) || text_cut) && wb.value_cap > 0)
                wb.cuts.emplace_back(col, cell_row);
            inline_text = std::string_view(utf8.constData(), std::size_t(utf8.size()));
            val = text_cell(inline_text);
        } else if (type == QLatin1String("b")) {
            if (!has_v)
                continue;
            val.kind = Kind::BOOL;
            const QString t = v_text.trimmed();
            val.i = t == QLatin1String("1") || t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        } else if (type == QLatin1String("e")) {
            continue; // error values (#N/A, #DIV/0!...) read as missing
        } else if (type == QLatin1String("d")) {
            if (!has_v)
                continue;
            const auto ns = parse_iso_datetime(v_text.trimmed());
            if (!ns)
                continue;
            val.kind = Kind::DATE;
            val.i = *ns;
        } else {
            if (!has_v)
                continue;
            const std::string_view t = latin1_view(QStringView(v_text).trimmed(), buf);
            std::int64_t i;
            double d;
            const bool is_int = parse_int_exact(t, i);
            // A whole number past int64 keeps its digits (the application writes uint64 so).
            std::uint64_t u = 0;
            const bool is_uint = !is_int && dk == DateKind::NONE && !t.empty() && t[0] != '-' && is_integer_literal(t) &&
                                 std::from_chars(t.data() + (t[0] == '+'), t.data() + t.size(), u).ec == std::errc();
            if (is_uint) {
                val.kind = Kind::UINT;
                val.i = std::bit_cast<std::int64_t>(u);
            } else {
                if (!is_int && !parse_double(t, d))
                    throw ValueError(prefix(wb.name) + QStringLiteral("cell %1 of \"%2\" holds \"%3\" where a number was expected.")
                                                           .arg(ref.toString(), member, TextCut::start(v_text, 40)));
                if (is_int)
                    d = double(i);
                if (dk != DateKind::NONE) {
                    const auto ns = serial_to_ns(d, wb.date1904, t);
                    if (!ns)
                        continue;
                    val.kind = dk == DateKind::DATE ? Kind::DATE : Kind::TIME;
                    val.i = *ns;
                    if (dk == DateKind::TIME) {
                        // A time of day or duration: ns from the start of serial day 0.
                        const std::optional<std::int64_t> us = serial_us(d, t, 0);
                        std::int64_t ns_of_day;
                        if (!us || __builtin_mul_overflow(*us, 1000LL, &ns_of_day) ||
                            ns_of_day == std::numeric_limits<std::int64_t>::min())
                            continue;
                        val.i = ns_of_day;
                    }
                } else if (is_int) {
                    val.kind = Kind::INT;
                    val.i = i;
                } else {
                    val.kind = Kind::FLOAT;
                    val.set_double(d);
                }
            }
        }
        if (val.kind == Kind::NONE)
            continue;
        if (std::size_t(col) >= sheet.cols.size())
            sheet.cols.resize(std::size_t(col) + 1);
        if (++sheet.cells > cell_limit)
            throw MemoryError(prefix(wb.name) + QStringLiteral("the sheet has more cells than fit in memory."));
        if (wb.nrows && sheet.first_row >= 0 && cell_row > sheet.first_row + *wb.nrows)
            continue; // a cell placed past the bound by its reference
        ColumnCells &cells = sheet.cols[std::size_t(col)];
        if (val.kind == Kind::TEXT && type != QLatin1String("s")) {
            val.kind = Kind::ITEXT;
            val.i = cells.texts().add(inline_text);
        }
        cells.put(cell_row, val);
        sheet.max_row = std::max(sheet.max_row, cell_row);
        if (sheet.first_row < 0 || cell_row < sheet.first_row)
            sheet.first_row = cell_row;
    }
    check_xml(xml, wb, member);
}

std::string render_double(double d) {
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, d);
    std::string s(b, r.ptr);
    if (s.find_first_of(".en") == std::string::npos)
        s += ".0"; // as Python prints a float
    return s;
}

// A text cell's characters: a shared string, or one of the column's own texts.
std::string_view text_of(const Value &v, const ColumnCells &cells, const Workbook &wb) {
    return v.kind == Kind::TEXT ? wb.sst.at(v.i) : cells.texts().at(v.i);
}

std::string render(const Value &v, const ColumnCells &cells, const Workbook &wb) {
    switch (v.kind) {
    case Kind::NONE: return {};
    case Kind::BOOL: return v.i ? "True" : "False";
    case Kind::INT: return std::to_string(v.i);
    case Kind::UINT: return std::to_string(std::bit_cast<std::uint64_t>(v.i));
    case Kind::FLOAT: return render_double(v.d());
    case Kind::DATE: return Scalar::of_datetime(v.i).to_string().toStdString();
    case Kind::TIME: return Scalar::of_timedelta(v.i).to_string().toStdString();
    case Kind::TEXT:
    case Kind::ITEXT: return std::string(text_of(v, cells, wb));
    }
    return {};
}

// What one frame column will be, from its cells in the data rows [first, first + nrows):
// the kinds it holds and, for a text column, its characters (a shared string counts in every
// cell that refers to it).
struct ColumnShape {
    bool any[KIND_COUNT] = {};
    std::int64_t present = 0;
    int kinds = 0;
    bool text = false;        // built as text (text, or a mix of kinds)
    std::size_t chars = 0;    // the text's characters
    double bytes = 0;         // the whole column in memory
};

ColumnShape shape_of(const ColumnCells &cells, std::int64_t first, std::int64_t nrows, const Workbook &wb) {
    ColumnShape sh;
    const std::size_t n = std::size_t(nrows);
    for (std::size_t r = 0; r < n; ++r) {
        const Kind k = cells.get(first + std::int64_t(r)).kind;
        sh.any[int(k)] = true;
        sh.present += k != Kind::NONE;
    }
    const bool num = sh.any[int(Kind::INT)] || sh.any[int(Kind::UINT)] || sh.any[int(Kind::FLOAT)];
    const bool text = sh.any[int(Kind::TEXT)] || sh.any[int(Kind::ITEXT)];
    sh.kinds = int(sh.any[int(Kind::BOOL)]) + int(num) + int(sh.any[int(Kind::DATE)]) + int(sh.any[int(Kind::TIME)]) + int(text);
    sh.text = text || sh.kinds > 1;
    if (!sh.text) {
        sh.bytes = double(n) * 9.0;
        return sh;
    }
    // Text as pandas would print each value; counted first so that the column is allocated
    // once, at its size, and only when it fits.
    const bool mixed = sh.kinds > 1;
    for (std::size_t r = 0; r < n; ++r) {
        const Value v = cells.get(first + std::int64_t(r));
        if (v.kind == Kind::TEXT || v.kind == Kind::ITEXT)
            sh.chars += text_of(v, cells, wb).size();
        else if (mixed && v.kind != Kind::NONE)
            sh.chars += render(v, cells, wb).size();
    }
    sh.bytes = double(sh.chars) + double(n) * 9.0;
    return sh;
}

// Builds one frame column from a column's cells in the data rows [first, first + nrows).
Column build_column(const ColumnCells &cells, const ColumnShape &sh, std::int64_t first, std::int64_t nrows,
                    const Workbook &wb) {
    const bool *any = sh.any;
    const std::int64_t present = sh.present;
    const std::size_t n = std::size_t(nrows);
    const bool num = any[int(Kind::INT)] || any[int(Kind::UINT)] || any[int(Kind::FLOAT)];
    const int kinds = sh.kinds;
    const bool gaps = present < nrows;
    auto at = [&](std::size_t r) { return cells.get(first + std::int64_t(r)); };

    if (kinds == 0 && n == 0)
        // A header without rows: a text column, as pandas and the CSV reader read one.
        return Column::from_text_buffers(Buffer<std::int64_t>(1, 0), Buffer<char>());
    if (kinds == 0)
        // A column with a label but no values: all missing, float64 as pandas reads it.
        return Column::from_values(DType::FLOAT64, Buffer<double>(n, std::numeric_limits<double>::quiet_NaN()));
    if (kinds == 1 && num) {
        if (any[int(Kind::UINT)] && !any[int(Kind::FLOAT)] && !gaps) {
            // Whole numbers past int64, with none below zero: uint64.
            bool negative = false;
            for (std::size_t r = 0; r < n && !negative; ++r)
                negative = at(r).kind == Kind::INT && at(r).i < 0;
            if (!negative) {
                Buffer<std::uint64_t> vals(n);
                for (std::size_t r = 0; r < n; ++r)
                    vals[r] = std::bit_cast<std::uint64_t>(at(r).i);
                return Column::from_values(DType::UINT64, std::move(vals));
            }
        }
        if (!any[int(Kind::FLOAT)] && !any[int(Kind::UINT)] && !gaps) {
            Buffer<std::int64_t> vals(n);
            for (std::size_t r = 0; r < n; ++r)
                vals[r] = at(r).i;
            return Column::from_values(DType::INT64, std::move(vals));
        }
        // Whole numbers with a gap become float64, as pandas reads them.
        Buffer<double> vals(n);
        for (std::size_t r = 0; r < n; ++r) {
            const Value v = at(r);
            vals[r] = v.kind == Kind::INT    ? double(v.i)
                      : v.kind == Kind::UINT ? double(std::bit_cast<std::uint64_t>(v.i))
                      : v.kind == Kind::FLOAT ? v.d()
                                              : std::numeric_limits<double>::quiet_NaN();
        }
        return Column::from_values(DType::FLOAT64, std::move(vals));
    }
    if (kinds == 1 && (any[int(Kind::DATE)] || any[int(Kind::TIME)])) {
        Buffer<std::int64_t> vals(n);
        for (std::size_t r = 0; r < n; ++r) {
            const Value v = at(r);
            vals[r] = v.kind == Kind::NONE ? NAT : v.i;
        }
        Column c = Column::from_values(DType::DATETIME, std::move(vals));
        if (any[int(Kind::TIME)])
            c.mutable_data().dtype = DType::TIMEDELTA;
        return c;
    }
    if (kinds == 1 && any[int(Kind::BOOL)]) {
        Buffer<std::uint8_t> vals(n, 0);
        Buffer<std::uint8_t> valid;
        if (gaps)
            valid.assign(n, 0);
        for (std::size_t r = 0; r < n; ++r) {
            const Value v = at(r);
            if (v.kind == Kind::NONE)
                continue;
            vals[r] = std::uint8_t(v.i);
            if (gaps)
                valid[r] = 1;
        }
        return Column::from_values(DType::BOOL, std::move(vals), std::move(valid));
    }
    // Text, or a mix of kinds: text as pandas would print each value.
    const std::size_t total = sh.chars;
    Buffer<std::int64_t> offsets(n + 1);
    Buffer<char> chars(total);
    Buffer<std::uint8_t> valid;
    if (gaps)
        valid.assign(n, 0);
    std::size_t pos = 0;
    offsets[0] = 0;
    std::string tmp;
    for (std::size_t r = 0; r < n; ++r) {
        const Value v = at(r);
        if (v.kind != Kind::NONE) {
            std::string_view t;
            if (v.kind == Kind::TEXT || v.kind == Kind::ITEXT) {
                t = text_of(v, cells, wb);
            } else {
                tmp = render(v, cells, wb);
                t = tmp;
            }
            if (!t.empty())
                std::memcpy(chars.data() + pos, t.data(), t.size());
            pos += t.size();
            if (gaps)
                valid[r] = 1;
        }
        offsets[r + 1] = std::int64_t(pos);
    }
    return Column::from_text_buffers(std::move(offsets), std::move(chars), std::move(valid));
}

DataFrame read_workbook(QuaZip &zip, const QString &name, const QString &sheet_name,
                        std::optional<std::int64_t> max_rows, XlsxReadInfo *info, const ReadStop *stop,
                        std::int64_t preview_value_bytes) {
    Workbook wb;
    wb.name = name;
    wb.value_cap = std::max<std::int64_t>(preview_value_bytes, 0);
    wb.zip = &zip;
    wb.nrows = max_rows;
    wb.stop = stop && stop->active() ? stop : nullptr;

    // Workbook: sheet names, relationship ids, the date system.
    std::vector<SheetRef> sheets;
    {
        auto f = open_member(wb, QStringLiteral("xl/workbook.xml"), true);
        QXmlStreamReader xml(f.get());
        while (more(xml)) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("workbookPr")) {
                const auto v = xml.attributes().value(QLatin1String("date1904"));
                wb.date1904 = v == QLatin1String("1") || v == QLatin1String("true");
            } else if (xml.name() == QLatin1String("sheet")) {
                SheetRef s;
                const auto a = xml.attributes();
                s.name = a.value(QLatin1String("name")).toString();
                for (const auto &attr : a)
                    if (attr.name() == QLatin1String("id"))
                        s.rid = attr.value().toString();
                sheets.push_back(s);
            }
        }
        check_xml(xml, wb, QStringLiteral("xl/workbook.xml"));
    }
    if (sheets.empty())
        throw ValueError(prefix(name) + QStringLiteral("the workbook has no sheets."));

    // Relationships: where the sheets, shared strings and styles are.
    QHash<QString, QString> targets;
    QString sst_member = QStringLiteral("xl/sharedStrings.xml");
    QString styles_member = QStringLiteral("xl/styles.xml");
    if (auto f = open_member(wb, QStringLiteral("xl/_rels/workbook.xml.rels"), false)) {
        QXmlStreamReader xml(f.get());
        while (more(xml)) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("Relationship"))
                continue;
            const auto a = xml.attributes();
            const QString target = resolve_target(QStringLiteral("xl"), a.value(QLatin1String("Target")).toString());
            const auto type = a.value(QLatin1String("Type"));
            targets.insert(a.value(QLatin1String("Id")).toString(), target);
            if (type.endsWith(QLatin1String("/sharedStrings")))
                sst_member = target;
            else if (type.endsWith(QLatin1String("/styles")))
                styles_member = target;
        }
        check_xml(xml, wb, QStringLiteral("xl/_rels/workbook.xml.rels"));
    }

    int chosen = 0;
    if (!sheet_name.isEmpty()) {
        chosen = -1;
        QStringList names;
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            names << sheets[i].name;
            if (sheets[i].name == sheet_name)
                chosen = int(i);
        }
        if (chosen < 0)
            throw ValueError(prefix(name) + QStringLiteral("it has no sheet named \"%1\" (its sheets: %2).")
                                                .arg(sheet_name, names.join(QStringLiteral(", "))));
    }
    QString sheet_member = targets.value(sheets[std::size_t(chosen)].rid);
    if (sheet_member.isEmpty())
        sheet_member = QStringLiteral("xl/worksheets/sheet%1.xml").arg(chosen + 1);

    read_styles(wb, styles_member);
    read_shared_strings(wb, sst_member);
    Sheet sheet;
    read_sheet(wb, sheet_member, sheet);

    std::int64_t header_row = -1;
    int first_col = -1;
    for (std::size_t c = 0; c < sheet.cols.size(); ++c) {
        const auto &cells = sheet.cols[c];
        if (cells.empty())
            continue;
        if (first_col < 0)
            first_col = int(c);
        const std::int64_t r0 = cells.first_row();
        header_row = header_row < 0 ? r0 : std::min(header_row, r0);
    }
    if (info) {
        info->complete = !sheet.cut;
        info->total_rows.reset();
        if (first_col >= 0 && !sheet.cut)
            info->total_rows = std::max<std::int64_t>(sheet.max_row - header_row, 0);
        else if (first_col >= 0 && sheet.dim_last_row > header_row)
            info->total_rows = sheet.dim_last_row - header_row;
        else if (first_col < 0 && !sheet.cut)
            info->total_rows = 0;
    }
    if (first_col < 0)
        return DataFrame(); // an empty sheet

    // The first row with a value holds the labels; the data runs to the last row with a value.
    const std::int64_t first = header_row + 1;
    std::int64_t nrows_read = std::max<std::int64_t>(sheet.max_row - header_row, 0);
    if (wb.nrows)
        nrows_read = std::min(nrows_read, *wb.nrows);
    const std::int64_t nrows = nrows_read;
    const int ncols = int(sheet.cols.size()) - first_col;
    if (double(nrows) * double(ncols) > double(max_cells()))
        throw MemoryError(prefix(name) + QStringLiteral("the sheet spans %1 rows and %2 columns, more than fit in memory.")
                                             .arg(nrows)
                                             .arg(ncols));
    QStringList labels;
    std::vector<Column> cols;
    QSet<QString> used;
    QHash<QString, int> counter;
    // What the columns will take, counted against the read's budget before any is built.
    std::vector<ColumnShape> shapes;
    double bytes = 0;
    int largest = 0;
    for (int c = 0; c < ncols; ++c) {
        shapes.push_back(shape_of(sheet.cols[std::size_t(first_col + c)], first, nrows, wb));
        bytes += shapes.back().bytes;
        if (shapes.back().bytes > shapes[std::size_t(largest)].bytes)
            largest = c;
    }
    if (const ReadBudget budget = current_read_budget(); bytes > double(budget.bytes)) {
        // The read's need in all: the columns beside the cells and shared strings it holds as
        // it builds them.
        double held = double(wb.sst.held()) + double(wb.sst_class.capacity() * sizeof(Value));
        for (const ColumnCells &c : sheet.cols)
            held += double(c.held());
        const auto &cells = sheet.cols[std::size_t(first_col + largest)];
        const Value h = cells.get(header_row);
        const QString label = h.kind != Kind::NONE ? utf8_keeping_bom(render(h, cells, wb)) : QString();
        QString letters;
        for (int k = first_col + largest + 1; k > 0; k = (k - 1) / 26)
            letters.prepend(QChar(u'A' + (k - 1) % 26));
        // The names go in last, so that nothing in them is taken for a place holder.
        throw MemoryError(prefix(name) + QStringLiteral("column %6 of sheet \"%7\" would take %1 MB%2, and its %3 rows "
                                                        "about %4 MB in all%5. Nothing was read.")
                                             .arg(megabytes(std::int64_t(std::min(shapes[std::size_t(largest)].bytes, 9e18))))
                                             .arg(shapes[std::size_t(largest)].text ? QStringLiteral(" of text") : QString())
                                             .arg(nrows)
                                             .arg(megabytes(std::int64_t(std::min(bytes + held, 9e18))))
                                             .arg(budget.beyond())
                                             .arg(label.isEmpty() ? letters : name_in_message(label) + QStringLiteral(" (") + letters + QLatin1Char(')'),
                                                  name_in_message(sheets[std::size_t(chosen)].name)));
    }
    for (int c = 0; c < ncols; ++c) {
        auto &cells = sheet.cols[std::size_t(first_col + c)];
        QString label;
        if (const Value h = cells.get(header_row); h.kind != Kind::NONE)
            label = utf8_keeping_bom(render(h, cells, wb));
        if (label.isEmpty())
            label = QStringLiteral("Unnamed: %1").arg(c);
        // Repeated labels get ".1", ".2"... as pandas names them.
        QString unique = label;
        if (used.contains(unique)) {
            int k = counter.value(label, 0);
            do {
                unique = QStringLiteral("%1.%2").arg(label).arg(++k);
            } while (used.contains(unique));
            counter[label] = k;
        }
        used.insert(unique);
        labels << unique;
        if (wb.stop)
            wb.stop->check();
        cols.push_back(build_column(cells, shapes[std::size_t(c)], first, nrows, wb));
        cells.release(); // each column's cells go as soon as it is built

    }
    // The columns whose values a preview cut, each with the first row holding one.
    if (info && !wb.cuts.empty()) {
        std::map<int, std::int64_t> first_cut;
        for (const auto &[col, row] : wb.cuts)
            if (col >= first_col && col - first_col < ncols && row >= first && row < first + nrows) {
                auto it = first_cut.try_emplace(col - first_col, row).first;
                it->second = std::min(it->second, row);
            }
        if (!first_cut.empty()) {
            QStringList names;
            std::int64_t row = -1;
            for (const auto &[c, r] : first_cut) {
                names << QLatin1Char('\'') + name_in_message(labels[c]) + QLatin1Char('\'');
                row = row < 0 ? r : std::min(row, r);
            }
            info->warnings << QStringLiteral("'%1': the preview shows the first %2 KB of the values longer than that in column "
                                             "%3 (the first in row %4 of the sheet); a load keeps them whole.")
                                  .arg(QFileInfo(name).fileName())
                                  .arg(wb.value_cap >> 10)
                                  .arg(names.join(QStringLiteral(", ")))
                                  .arg(row + 1);
        }
    }
    return DataFrame::from_columns(labels, std::move(cols));
}

} // namespace

DateKind date_kind_of_format(int id, const QString &code) {
    if (code.isEmpty()) {
        if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
            return DateKind::DATE;
        if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47))
            return DateKind::TIME;
        return DateKind::NONE;
    }
    bool date = false, time = false, month_or_minute = false;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar ch = code[i];
        if (ch == QLatin1Char(';'))
            break; // only the first section decides
        if (ch == QLatin1Char('"')) {
            const qsizetype end = code.indexOf(QLatin1Char('"'), i + 1);
            if (end < 0)
                break;
            i = end;
            continue;
        }
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('_') || ch == QLatin1Char('*')) {
            ++i; // the next character is literal text or padding
            continue;
        }
        if (ch == QLatin1Char('[')) {
            const qsizetype end = code.indexOf(QLatin1Char(']'), i + 1);
            if (end < 0)
                break;
            const QString inner = code.mid(i + 1, end - i - 1).toLower();
            if (!inner.isEmpty() && (inner.count(QLatin1Char('h')) == inner.size() || inner.count(QLatin1Char('m')) == inner.size() ||
                                     inner.count(QLatin1Char('s')) == inner.size()))
                time = true; // elapsed time: [h], [mm], [ss]
            i = end;
            continue;
        }
        switch (ch.toLower().unicode()) {
        case 'y':
        case 'd': date = true; break;
        case 'h':
        case 's': time = true; break;
        case 'm': month_or_minute = true; break;
        default: break;
        }
    }
    if (date || (month_or_minute && !time))
        return DateKind::DATE;
    if (time)
        return DateKind::TIME;
    return DateKind::NONE;
}

double last_digit_unit(std::string_view t) {
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    int exp = 0;
    if (e != std::string_view::npos)
        std::from_chars(t.data() + e + 1 + (e + 1 < t.size() && t[e + 1] == '+'), t.data() + t.size(), exp);
    const std::size_t point = mantissa.find('.');
    const int decimals = point == std::string_view::npos ? 0 : int(mantissa.size() - point - 1);
    // A shorter text is an exact decimal (typed, or a short writer's), not a rounded double.
    int digits = 0;
    bool lead = true;
    for (const char c : mantissa) {
        lead = lead && (c < '1' || c > '9');
        digits += !lead && c >= '0' && c <= '9';
    }
    return digits < 15 ? 0.0 : std::pow(10.0, double(exp - decimals));
}

namespace {

// A serial split into whole days and the day's part in microseconds (to 1/1024 of one), read
// from the digits of its text where they are a plain decimal, so that no rounding to a double
// moves it; exact is false when it was read from the double.
struct SerialSplit {
    double whole = 0;
    double frac_us = 0;
    bool exact = false;
};

SerialSplit split_serial(double serial, std::string_view t) {
    SerialSplit out;
    out.whole = std::floor(serial);
    out.frac_us = (serial - out.whole) * 86400e6;
    if (t.empty())
        return out;
    const bool neg = t[0] == '-';
    if (t[0] == '-' || t[0] == '+')
        t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    int exp = 0;
    if (e != std::string_view::npos) {
        const char *b = t.data() + e + 1 + (e + 1 < t.size() && t[e + 1] == '+');
        if (std::from_chars(b, t.data() + t.size(), exp).ec != std::errc())
            return out;
    }
    unsigned __int128 m = 0;
    int decimals = 0, digits = 0;
    bool point = false, any = false;
    for (const char c : t.substr(0, e)) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            any = true;
            if (m || c != '0')
                ++digits;
            if (digits > 30)
                return out;
            m = m * 10 + unsigned(c - '0');
            decimals += point;
        } else {
            return out;
        }
    }
    const int e10 = exp - decimals;
    if (!any || e10 > 0 || e10 < -24)
        return out;
    unsigned __int128 den = 1;
    for (int k = 0; k < -e10; ++k)
        den *= 10;
    unsigned __int128 q = m / den, r = m % den;
    if (q >= (unsigned __int128)(1) << 52)
        return out;
    if (neg && r) {
        ++q;
        r = den - r;
    }
    // r / den of a day in 1/1024 microseconds: r < 10^24, times 8.64e10 * 1024 stays below 2^127.
    const unsigned __int128 parts = r * (unsigned __int128)(86400000000LL) * 1024 / den;
    out.whole = neg ? -double(std::int64_t(q)) : double(std::int64_t(q));
    out.frac_us = double(std::int64_t(parts)) / 1024.0;
    out.exact = true;
    return out;
}

} // namespace

std::optional<std::int64_t> serial_to_ns(double serial, bool date1904, std::string_view text) {
    if (!std::isfinite(serial))
        return std::nullopt;
    // Days from the serial epoch to 1970-01-01: 1899-12-30 (1900 system), 1904-01-01. Excel counts
    // a 29 February 1900 that never was; a serial below 0 is a day before 1899-12-30, as openpyxl
    // writes and reads one.
    std::int64_t shift = 0;
    if (date1904)
        shift = 1462;
    else if (serial >= 0 && serial < 60)
        shift = 1;
    const std::optional<std::int64_t> day0 = serial_us(serial, text, shift);
    if (!day0)
        return std::nullopt;
    // The whole range of datetime64[ns], NaT (its least value) aside.
    std::int64_t ns;
    if (__builtin_mul_overflow(*day0 - 25569LL * 86400000000LL, 1000LL, &ns) || ns == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return ns;
}

std::optional<std::int64_t> serial_us(double serial, std::string_view text, std::int64_t shift_days) {
    if (!std::isfinite(serial) || !(std::abs(serial) < 1e8))
        return std::nullopt;
    // The whole days and the day's part apart, both exact, so the microsecond is the one the
    // serial is nearest to (one product of the whole serial would round it again).
    const double whole = std::floor(serial);
    const double frac = (serial - whole) * 86400e6;
    const double a = std::abs(serial);
    const double half_bit = (std::nextafter(a, HUGE_VAL) - a) / 2 * 86400e6;
    // What the serial may be off the time its writer meant: half its last bit (over a quarter of
    // a microsecond past 1989) for the writer's rounding, half its text's last digit where the
    // writer cut its digits short, and half a bit more where the text could only be read as a
    // double. Within that a whole second or millisecond is the time meant (what the workbook's
    // own reader shows).
    const SerialSplit sp = split_serial(serial, text);
    const double tol = (sp.exact ? half_bit : 2 * half_bit) + last_digit_unit(text) / 2 * 86400e6;
    for (const double step : {1e6, 1e3}) {
        const double near = std::round(sp.frac_us / step) * step;
        if (std::abs(sp.frac_us - near) <= tol)
            return (std::int64_t(sp.whole) + shift_days) * 86400000000LL + std::int64_t(near);
    }
    // A writer of the shortest digits that read back as its double (this application's) put
    // the microsecond within half a bit of it; a writer that cut the digits left the text
    // nearer its time than the double is.
    const double us = std::round(frac);
    if (std::abs(frac - us) <= half_bit || !sp.exact)
        return (std::int64_t(whole) + shift_days) * 86400000000LL + std::int64_t(us);
    return (std::int64_t(sp.whole) + shift_days) * 86400000000LL + std::int64_t(std::round(sp.frac_us));
}

std::optional<double> ns_to_serial(std::int64_t ns) {
    // The nearest double to the serial: the whole days exact, the day's fraction rounded once.
    // A double serial keeps the microsecond for dates up to 2079 (the generated code's writer
    // counts the same way).
    constexpr std::int64_t DAY_NS = 86400LL * 1000000000LL;
    std::int64_t days = ns / DAY_NS, rest = ns % DAY_NS;
    if (rest < 0) {
        rest += DAY_NS;
        --days;
    }
    // 1899-12-30 to 1900-02-28 have no serial that every reader gives back: openpyxl reads
    // [0, 1) as a time of day, and LibreOffice counts no 29 February 1900, so it reads Excel's
    // 1 to 59 a day early. From 1900-03-01 the counts agree; a day before 1899-12-30 is a
    // serial below 0 (openpyxl's count, and LibreOffice's).
    if (days + 25569 >= 0 && days + 25569 < 61)
        return std::nullopt;
    return double(days + 25569) + double(rest) / 86400e9;
}

std::string iso_date_cell(std::int64_t ns) {
    constexpr std::int64_t DAY_NS = 86400LL * 1000000000LL;
    std::int64_t days = ns / DAY_NS, rest = ns % DAY_NS;
    if (rest < 0) {
        rest += DAY_NS;
        --days;
    }
    const QDate d = QDate(1970, 1, 1).addDays(days);
    const std::int64_t secs = rest / 1000000000, frac = rest % 1000000000;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", d.year(), d.month(), d.day(), int(secs / 3600),
                          int(secs / 60 % 60), int(secs % 60));
    if (frac % 1000000 == 0 && frac)
        n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%03d", int(frac / 1000000));
    else if (frac % 1000 == 0 && frac)
        n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%06d", int(frac / 1000));
    else if (frac)
        n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%09d", int(frac));
    return std::string(buf, std::size_t(n));
}

bool parse_cell_ref(QStringView ref, int &col, std::int64_t &row) {
    qsizetype i = 0;
    std::int64_t c = 0;
    while (i < ref.size() && ref[i].isLetter()) {
        const char16_t ch = ref[i].toUpper().unicode();
        if (ch < 'A' || ch > 'Z')
            return false;
        c = c * 26 + (ch - 'A' + 1);
        if (c > MAX_COLS)
            return false;
        ++i;
    }
    if (i == 0 || i == ref.size())
        return false;
    std::int64_t r = 0;
    for (; i < ref.size(); ++i) {
        if (!ref[i].isDigit())
            return false;
        r = r * 10 + (ref[i].unicode() - '0');
        if (r > MAX_ROWS)
            return false;
    }
    if (r < 1)
        return false;
    col = int(c - 1);
    row = r - 1;
    return true;
}

void set_max_cells(std::int64_t cells) { g_max_cells.store(cells); }

DataFrame read_xlsx_device(QIODevice *device, const QString &name, const QString &sheet_name,
                           std::optional<std::int64_t> nrows, XlsxReadInfo *info, const std::function<bool()> &should_stop,
                           std::int64_t preview_value_bytes) {
    QuaZip zip(device);
    if (!zip.open(QuaZip::mdUnzip))
        throw ValueError(prefix(name) + QStringLiteral("it is not an .xlsx workbook (not a ZIP archive, or a damaged one)."));
    const ReadStop stop(should_stop, QFileInfo(name).fileName());
    try {
        DataFrame df = read_workbook(zip, name, sheet_name, nrows, info, &stop, preview_value_bytes);
        zip.close();
        return df;
    } catch (const std::bad_alloc &) {
        const QString fname = QFileInfo(name).fileName();
        throw MemoryError(out_of_memory_message(
            fname, QStringLiteral("Not enough memory to read %1: close other worksheets or free memory and try again.").arg(fname)));
    }
}

} // namespace xlsx

DataFrame read_xlsx(const QString &path, const QString &sheet_name) { return read_xlsx(path, sheet_name, std::nullopt); }

std::int64_t xlsx_memory_estimate(const QString &path) {
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return -1;
    constexpr qint64 SAMPLE = qint64(1) << 20;
    double total = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 fi;
        if (!zip.getCurrentFileInfo(&fi))
            continue;
        const double declared = double(fi.uncompressedSize);
        const QString name = fi.name.toLower();
        if (!name.startsWith(QLatin1String("xl/")) || !name.endsWith(QLatin1String(".xml"))) {
            total += declared / 4;
            continue;
        }
        // The share of the part's bytes that are text between <t> and </t>.
        QuaZipFile f(&zip);
        double share = 0;
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray head = f.read(SAMPLE);
            qint64 text = 0;
            for (qsizetype at = 0; (at = head.indexOf("<t", at)) >= 0;) {
                const char next = at + 2 < head.size() ? head[at + 2] : 0;
                if (next != '>' && next != ' ') {
                    at += 2;
                    continue;
                }
                const qsizetype open_end = head.indexOf('>', at);
                if (open_end < 0)
                    break;
                const qsizetype close = head.indexOf("</t>", open_end);
                text += (close < 0 ? head.size() : close) - open_end - 1;
                if (close < 0)
                    break;
                at = close + 4;
            }
            if (!head.isEmpty())
                share = double(text) / double(head.size());
            f.close();
        }
        total += declared * ((1 - share) / 4 + 2 * share);
    }
    return std::int64_t(std::min(total, 9e18));
}

DataFrame read_xlsx(const QString &path, const QString &sheet_name, std::optional<std::int64_t> nrows,
                    XlsxReadInfo *info, const std::function<bool()> &should_stop, std::int64_t preview_value_bytes) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw IOError(QStringLiteral("Cannot open Excel file \"%1\": %2").arg(path, f.errorString()));
    return xlsx::read_xlsx_device(&f, path, sheet_name, nrows, info, should_stop, preview_value_bytes);
}

} // namespace velmoracore
