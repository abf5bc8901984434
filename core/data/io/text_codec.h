#pragma once

// Text encodings of data files: byte-order marks, UTF-8 checks, UTF-16 and the Windows-1252
// fallback.

#include <QString>

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoracore {

class Column;
class DataFrame;
class ReadStop;

// A name or text of a file's as the text it is: QString::fromUtf8 drops a byte-order mark that
// starts the bytes, and a column named with one read back as another.
QString utf8_keeping_bom(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(const char *data, std::size_t size);
// The same check split over threads for large inputs.
bool is_valid_utf8_parallel(const char *data, std::size_t size, int threads);
// Windows-1252 bytes as UTF-8 (the five unassigned bytes map to U+FFFD).
// The conversions below ask stop, when given, as they go (ReadCancelled once it is true).
std::string cp1252_to_utf8(const char *data, std::size_t size, const ReadStop *stop = nullptr);

// What a text holds besides ASCII: whether any well-formed multi-byte UTF-8 sequence, and
// the offset of the first byte that is not part of one (size when none).
struct Utf8Survey {
    bool has_multibyte = false;
    std::size_t first_invalid = 0;
};
Utf8Survey survey_utf8(const char *data, std::size_t size);
// The bytes with every byte outside a well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(const char *data, std::size_t size, const ReadStop *stop = nullptr);

// The encoding a text's byte-order mark names (UTF-32's marks are told apart from UTF-16's).
enum class TextMark { NONE, UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };
TextMark text_mark(const char *data, std::size_t size);
std::size_t text_mark_size(TextMark mark);

// A text's encoding: the one its mark names, else UTF-16 when its first bytes decode as UTF-16
// text of one byte order and not as UTF-8 text, else NONE (UTF-8, or bytes a reader reads as
// Windows-1252). Where both byte orders read as text alike, unsure says why nothing can be
// told, and a reader refuses the text with it. mark_size is the mark's bytes (0 without one).
struct TextEncoding {
    TextMark kind = TextMark::NONE;
    std::size_t mark_size = 0;
    const char *unsure = nullptr;
    bool utf16() const { return kind == TextMark::UTF16LE || kind == TextMark::UTF16BE; }
    bool utf32() const { return kind == TextMark::UTF32LE || kind == TextMark::UTF32BE; }
    // Neither UTF-8 nor plain bytes: a reader decodes it or refuses it.
    bool wide() const { return utf16() || utf32() || unsure; }
};
TextEncoding text_encoding(const char *data, std::size_t size);

// UTF-16 code units (after their mark) as UTF-8. A text that is not well-formed UTF-16 gives
// false with the offset of the first fault and what it is; with partial, a text cut short
// ends before its last, unfinished character instead. With append, out keeps what it held
// and the text goes after it.
struct Utf16Fault {
    std::size_t offset = 0;
    const char *what = "";
};
bool utf16_to_utf8(const char *data, std::size_t size, bool big_endian, std::string &out, Utf16Fault *fault,
                   bool partial = false, const ReadStop *stop = nullptr, bool append = false);

// Texts that are no UTF-8 (a binary value's bytes), as the writers of formats that hold UTF-8
// meet them (JSON, CSV, a workbook, Parquet's strings), whose readers refuse any other byte.
// How many values of a column (OBJECT or CATEGORY; 0 for the others) hold a byte outside a
// well-formed UTF-8 sequence.
std::int64_t texts_not_utf8(const Column &c);
// The frame with each such byte of its texts as U+FFFD (types, names and index kept); itself
// when none holds one.
DataFrame frame_as_utf8(const DataFrame &df);
// An export's line for each column that holds such texts, naming the format ("CSV is UTF-8").
QStringList texts_not_utf8_warnings(const DataFrame &df, const QString &format);

} // namespace velmoracore
