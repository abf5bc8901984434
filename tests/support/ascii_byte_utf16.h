#pragma once

// Unmarked UTF-16 whose units' bytes are all printable ASCII but its NULs: lines of ASCII words
// with CJK of U+4E21..U+7E7E beside them, so that the bytes but their NULs read as ASCII text,
// while the UTF-16 reading is mostly ASCII units, each holding a NUL, as UTF-16 of a Latin text
// is. (CJK alone of such units, its only NULs its line ends', reads as the ASCII with NULs it
// is byte for byte: pandas reads it so.) Each file's text and its bytes.

#include <QByteArray>
#include <QList>
#include <QString>

namespace velmoratest {

struct AsciiByteUtf16 {
    const char *name;
    QString text;
    QByteArray bytes;
    const char *encoding; // the generated code's encoding for it
};

inline QString ascii_byte_cjk(int lines, bool final_end, int comma_line = -1, unsigned seed = 1)
{
    QString text;
    unsigned x = seed;
    for (int l = 0; l < lines; ++l) {
        for (int k = 0; k < 40; ++k) {
            x = x * 1103515245u + 12345u;
            const unsigned hi = 0x4E + (x >> 16) % 0x31, lo = 0x21 + (x >> 8) % 0x5E;
            text += QChar(char16_t((hi << 8) | lo));
            if (l == comma_line && k == 19)
                text += QLatin1Char(',');
        }
        for (int k = 0; k < 50; ++k) {
            x = x * 1103515245u + 12345u;
            text += k % 6 == 0 ? QLatin1Char(' ') : QLatin1Char(char('a' + (x >> 16) % 26));
        }
        if (l + 1 < lines || final_end)
            text += QLatin1Char('\n');
    }
    return text;
}

inline QByteArray utf16_bytes(const QString &text, bool big_endian)
{
    QByteArray out;
    for (const QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out.append(big_endian ? hi : lo);
        out.append(big_endian ? lo : hi);
    }
    return out;
}

inline QList<AsciiByteUtf16> ascii_byte_utf16_files()
{
    const QString lf = ascii_byte_cjk(40, true), open = ascii_byte_cjk(40, false, -1, 2),
                  comma = ascii_byte_cjk(1, false, 0, 3), comma_lf = ascii_byte_cjk(1, true, 0, 4),
                  past_sample = ascii_byte_cjk(400, true, -1, 5);
    return {
        {"big-endian, line feeds", lf, utf16_bytes(lf, true), "utf-16-be"},
        {"little-endian, line feeds", lf, utf16_bytes(lf, false), "utf-16-le"},
        {"big-endian, no final line end", open, utf16_bytes(open, true), "utf-16-be"},
        {"little-endian, no final line end", open, utf16_bytes(open, false), "utf-16-le"},
        {"big-endian, one line with a comma", comma, utf16_bytes(comma, true), "utf-16-be"},
        {"little-endian, one line with a comma", comma, utf16_bytes(comma, false), "utf-16-le"},
        {"little-endian, one line with a comma and its end", comma_lf, utf16_bytes(comma_lf, false), "utf-16-le"},
        {"big-endian, past the first 64 KiB", past_sample, utf16_bytes(past_sample, true), "utf-16-be"},
    };
}

} // namespace velmoratest
