#pragma once

// A request or answer that carries bytes (a data frame, a file chunk) travels as one binary
// web-socket message: the JSON envelope's length (8 bytes, little-endian), the envelope, then
// the bytes. Records without bytes travel as text messages holding the envelope alone.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace velmoracore::wire {

// Bytes past this size are sent as several messages: envelopes with "part": true carry the
// leading parts (and "total_bytes"), the last message carries the record.
constexpr qsizetype PART_BYTES = 4 * 1024 * 1024;

inline QByteArray pack(const QJsonObject &envelope, const QByteArray &bytes)
{
    const QByteArray json = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    QByteArray msg;
    msg.reserve(8 + json.size() + bytes.size());
    msg.resize(8);
    qToLittleEndian<qint64>(json.size(), msg.data());
    msg += json;
    msg += bytes;
    return msg;
}

// False for a message that is not of that form.
inline bool unpack(const QByteArray &msg, QJsonObject &envelope, qsizetype &bytes_offset)
{
    if (msg.size() < 8)
        return false;
    const qint64 n = qFromLittleEndian<qint64>(msg.constData());
    if (n < 0 || n > msg.size() - 8)
        return false;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(msg.constData() + 8, qsizetype(n)), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    envelope = doc.object();
    bytes_offset = 8 + qsizetype(n);
    return true;
}

} // namespace velmoracore::wire
