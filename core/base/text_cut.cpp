#include "core/base/text_cut.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace velmoracore {

qsizetype TextCut::fitting(QStringView text, qsizetype max_clusters, qsizetype max_chars)
{
    if (text.isEmpty() || max_clusters <= 0 || max_chars <= 0)
        return 0;
    if (text.size() <= max_chars && text.size() <= max_clusters)
        return text.size();
    // The breaks up to max_chars need only the next characters after it: the finder reads no
    // more of a long text than that.
    const QStringView window = text.first(std::min(text.size(), max_chars + 2));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    qsizetype at = 0, n = 0;
    for (qsizetype p = finder.toNextBoundary(); p != -1 && p <= max_chars; p = finder.toNextBoundary()) {
        at = p;
        if (++n == max_clusters)
            break;
    }
    if (at == 0) {
        // One cluster longer than max_chars (a letter with any number of marks): its start.
        at = std::min(text.size(), max_chars);
        if (at < text.size() && text[at].isLowSurrogate() && text[at - 1].isHighSurrogate())
            --at;
    }
    return at;
}

QString TextCut::start(const QString &text, qsizetype max_chars, const QString &mark)
{
    if (text.size() <= max_chars)
        return text;
    return text.left(fitting(text, max_chars, max_chars)) + mark;
}

qsizetype TextCut::utf8_fitting(QByteArrayView bytes, qsizetype max_bytes)
{
    if (max_bytes <= 0)
        return 0;
    if (bytes.size() <= max_bytes)
        return bytes.size();
    // Back off over at most three continuation bytes to the lead byte they follow.
    qsizetype at = max_bytes;
    for (int k = 0; k < 3 && at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; ++k)
        --at;
    return (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80 ? max_bytes : at;
}

qsizetype TextCut::utf8_whole(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    qsizetype lead = n - 1;
    while (lead >= 0 && n - lead < 4 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return n;
    const unsigned char c = static_cast<unsigned char>(bytes[lead]);
    const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return lead + length > n ? lead : n;
}

} // namespace velmoracore
