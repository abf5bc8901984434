#pragma once

// A request or answer that carries bytes (a data frame, a file chunk) travels as one binary
// web-socket message: the JSON envelope's length (8 bytes, little-endian), the envelope, then
// the bytes. Records without bytes travel as text messages holding the envelope alone.

#include <QByteArray>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <functional>

namespace velmoracore::wire {

// A request whose envelope holds "progress": true is named, while the worker runs or holds it,
// in the progress records it sends on the request's connection every few seconds: an envelope
// with "request_id": -1 and "working": [ids], which a client that does not know it drops as a
// late answer. Its client waits as long as they name it.

// An answer's bytes may come in several messages, on either road: envelopes with "part": true
// carry the leading parts (on a web socket with "total_bytes" when known), the last message
// carries the record and any bytes left. The worker cuts them to its peer's pace, at most this
// size each, so that a control answer (a heartbeat's, a cancel's) waits for one part at most.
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

// The bulk road: a second connection to the worker's own port for the requests and answers that
// carry bytes (file chunks, frames), past the web socket's masking and framing. It opens with an
// HTTP upgrade to BULK_PROTOCOL on BULK_PATH carrying the same bearer token as the web socket;
// the worker answers 101 or refuses as it refuses a web socket. Then each request or answer is
// one frame: the envelope's length and the bytes' length (8 bytes each, little-endian; -1 bytes
// for a record that carries none), the envelope (compact JSON), then the bytes.
inline constexpr char BULK_PATH[] = "/vmr-bulk";
inline constexpr char BULK_PROTOCOL[] = "velmora-bulk";
constexpr qsizetype BULK_HEADER_BYTES = 16;
// The socket buffers of a bulk connection (the system caps them at its own maximum).
constexpr int BULK_SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

// The service road: a connection to the worker's own port that carries the bytes of one of its
// known services (Jupyter, MLflow), which listen on the worker's loopback only. It opens with an
// HTTP upgrade to SERVICE_PROTOCOL on SERVICE_PATH followed by the service's name, with the same
// bearer token as the web socket; after the worker's 101 the connection is the service's.
inline constexpr char SERVICE_PATH[] = "/vmr-service/";
inline constexpr char SERVICE_PROTOCOL[] = "velmora-service";

// The header and envelope of a bulk frame; the bytes (bytes_size of them, -1 for none) follow.
inline QByteArray bulk_head(const QJsonObject &envelope, qint64 bytes_size)
{
    const QByteArray json = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    QByteArray head(BULK_HEADER_BYTES, Qt::Uninitialized);
    qToLittleEndian<qint64>(json.size(), head.data());
    qToLittleEndian<qint64>(bytes_size, head.data() + 8);
    return head + json;
}

// Cuts a bulk connection's stream into frames. With a first step, a frame's buffers start at
// that size and grow as its bytes arrive, so a frame that declares much and sends little holds
// little; without one (a peer that is trusted) each is read straight into a buffer of its size.
class BulkReader {
public:
    explicit BulkReader(qint64 max_frame_bytes, qint64 first_step = -1)
        : m_max(max_frame_bytes), m_step(first_step < 0 ? -1 : std::max<qint64>(first_step, 1))
    {
    }

    // A frame's bytes past this size go to spill() a piece at a time as they arrive, never into
    // memory; on_frame then gets no bytes (has_bytes set) and the spill's owner holds them. A
    // false from spill is a failure to read.
    void spill_bytes_past(qint64 from_bytes, std::function<bool(const char *, qint64)> spill)
    {
        m_spill_from = from_bytes;
        m_spill = std::move(spill);
    }

    // Reads what the device holds and calls on_frame(envelope, bytes, has_bytes) for each whole
    // frame. False (with why) for a malformed frame or one larger than the maximum; the stream
    // cannot be read further then.
    template <class OnFrame>
    bool read_from(QIODevice &dev, OnFrame &&on_frame, QString &why)
    {
        return read_from(dev, on_frame, why, [] { return true; });
    }
    // The same, stopping after a whole frame once keep_reading() says no: the rest stays unread.
    template <class OnFrame, class KeepReading>
    bool read_from(QIODevice &dev, OnFrame &&on_frame, QString &why, KeepReading &&keep_reading)
    {
        return read_from(dev, on_frame, why, keep_reading, [](qint64) { return true; });
    }
    // The same, reading a frame's envelope and bytes only once admit(their declared size) said
    // yes; until then the frame's head waits read and the rest unread, and admit is asked again
    // on the next call.
    template <class OnFrame, class KeepReading, class Admit>
    bool read_from(QIODevice &dev, OnFrame &&on_frame, QString &why, KeepReading &&keep_reading, Admit &&admit)
    {
        while (true) {
            if (m_in_head) {
                const qint64 got = dev.read(m_head + m_head_have, BULK_HEADER_BYTES - m_head_have);
                if (got < 0)
                    return fail(why, QStringLiteral("cannot read the connection"));
                m_head_have += got;
                if (m_head_have < BULK_HEADER_BYTES)
                    return true;
                const qint64 json_size = qFromLittleEndian<qint64>(m_head);
                const qint64 bytes_size = qFromLittleEndian<qint64>(m_head + 8);
                if (json_size < 2 || bytes_size < -1 || json_size > m_max || std::max<qint64>(bytes_size, 0) > m_max - json_size)
                    return fail(why, QStringLiteral("a frame of %1 bytes is larger than the %2 bytes taken in one message")
                                         .arg(json_size + std::max<qint64>(bytes_size, 0)).arg(m_max));
                const bool spilled = m_spill && bytes_size > m_spill_from;
                // Only what is held in memory asks for room.
                if (!admit(json_size + (spilled ? 0 : std::max<qint64>(bytes_size, 0))))
                    return true;
                m_spilling = spilled;
                m_json_want = json_size;
                m_has_bytes = bytes_size >= 0;
                m_bytes_want = std::max<qint64>(bytes_size, 0);
                m_json = QByteArray(qsizetype(first_size(m_json_want)), Qt::Uninitialized);
                m_bytes = m_has_bytes && !spilled ? QByteArray(qsizetype(first_size(m_bytes_want)), Qt::Uninitialized) : QByteArray();
                m_have = 0;
                m_in_head = false;
            }
            const qint64 total = m_json_want + m_bytes_want;
            while (m_have < total) {
                const bool in_json = m_have < m_json_want;
                if (!in_json && m_spilling) {
                    char piece[64 * 1024];
                    const qint64 got = dev.read(piece, std::min<qint64>(sizeof piece, total - m_have));
                    if (got < 0)
                        return fail(why, QStringLiteral("cannot read the connection"));
                    if (got == 0)
                        return true;
                    if (!m_spill(piece, got))
                        return fail(why, QStringLiteral("cannot keep the request's bytes"));
                    m_have += got;
                    continue;
                }
                QByteArray &buf = in_json ? m_json : m_bytes;
                const qint64 at = in_json ? m_have : m_have - m_json_want;
                const qint64 want = in_json ? m_json_want : m_bytes_want;
                if (at == buf.size()) {
                    // Exactly this room: a plain resize would round it up to the next power of two.
                    const qsizetype next = qsizetype(std::min(want, std::max<qint64>(buf.size() * 2, m_step)));
                    buf.reserve(next);
                    buf.resize(next);
                }
                const qint64 got = dev.read(buf.data() + at, buf.size() - at);
                if (got < 0)
                    return fail(why, QStringLiteral("cannot read the connection"));
                if (got == 0)
                    return true;
                m_have += got;
            }
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(m_json, &err);
            if (err.error != QJsonParseError::NoError || !doc.isObject())
                return fail(why, QStringLiteral("a frame whose envelope is not a JSON object"));
            m_in_head = true;
            m_head_have = 0;
            m_json = QByteArray();
            QByteArray bytes = std::move(m_bytes);
            m_bytes = QByteArray();
            on_frame(doc.object(), bytes, m_has_bytes);
            if (!keep_reading())
                return true;
        }
    }

    // True between a frame's first byte and its last.
    bool in_frame() const { return !m_in_head || m_head_have > 0; }
    // The bytes the buffers of the frame under way hold room for.
    qint64 reserved_bytes() const { return m_json.capacity() + m_bytes.capacity(); }
    // What the frame under way was admitted with (its declared size), or what its buffers hold
    // if that is more.
    qint64 counted_bytes() const
    {
        return m_in_head ? reserved_bytes() : std::max(m_json_want + (m_spilling ? 0 : m_bytes_want), reserved_bytes());
    }

private:
    bool fail(QString &why, const QString &text)
    {
        why = text;
        return false;
    }
    qint64 first_size(qint64 want) const { return m_step < 0 ? want : std::min(want, m_step); }

    qint64 m_max;
    qint64 m_step;
    bool m_in_head = true;
    char m_head[BULK_HEADER_BYTES] = {};
    qint64 m_head_have = 0;
    QByteArray m_json;
    QByteArray m_bytes;
    qint64 m_json_want = 0;
    qint64 m_bytes_want = 0;
    bool m_has_bytes = false;
    qint64 m_have = 0;
    qint64 m_spill_from = 0;
    std::function<bool(const char *, qint64)> m_spill;
    bool m_spilling = false;
};

} // namespace velmoracore::wire
