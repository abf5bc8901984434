#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace velmoracore {

// Where a text may be cut so that its start is whole text: a start shown (a message's head, a
// name in an error, a log line's start) ends between grapheme clusters, so no emoji is split
// into a stray box and no keycap loses its mark; a start of UTF-8 bytes ends between code points,
// so what is logged or sent stays valid UTF-8.
struct TextCut {
    // The length of the longest start of text with at most max_clusters grapheme clusters and
    // max_chars code units; it ends between clusters unless one cluster alone is longer than
    // max_chars, and never inside a surrogate pair.
    static qsizetype fitting(QStringView text, qsizetype max_clusters, qsizetype max_chars);
    // The start of text of at most max_chars code units, ending between clusters, with mark
    // added when it was cut.
    static QString start(const QString &text, qsizetype max_chars, const QString &mark = QString());
    // The length of the longest start of bytes, at most max_bytes, that ends between UTF-8 code
    // points (bytes that are not UTF-8 are cut where asked).
    static qsizetype utf8_fitting(QByteArrayView bytes, qsizetype max_bytes);
    // The length of bytes less a UTF-8 sequence its end cuts short: a file still being written
    // may end inside a character.
    static qsizetype utf8_whole(QByteArrayView bytes);
};

} // namespace velmoracore
