#pragma once

// The worker's side of a web socket (RFC 6455), read and written on its own connection so that
// the worker decides when it reads: a peer that is not read is pushed back by TCP.

#include "core/base/text_cut.h"

#include <QByteArray>

#include <QCryptographicHash>
#include <QIODevice>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <functional>

namespace velmora::worker::ws {

enum OpCode : int { CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA };

// The Sec-WebSocket-Accept value for a handshake's key.
inline QByteArray accept_key(const QByteArray &key)
{
    return QCryptographicHash::hash(key.trimmed() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// The head of one unmasked, final frame of payload_size bytes.
inline QByteArray frame_head(int opcode, qint64 payload_size)
{
    QByteArray head;
    head.append(char(0x80 | opcode));
    if (payload_size < 126) {
        head.append(char(payload_size));
    } else if (payload_size <= 0xFFFF) {
        head.append(char(126));
        head.resize(4);
        qToBigEndian<quint16>(quint16(payload_size), head.data() + 2);
    } else {
        head.append(char(127));
        head.resize(10);
        qToBigEndian<quint64>(quint64(payload_size), head.data() + 2);
    }
    return head;
}

inline QByteArray close_frame(quint16 code, const QByteArray &reason)
{
    QByteArray payload(2, Qt::Uninitialized);
    qToBigEndian<quint16>(code, payload.data());
    // A close reason is UTF-8 the peer checks: a split character would fail the connection.
    payload += reason.left(velmoracore::TextCut::utf8_fitting(reason, 123));
    return frame_head(CLOSE, payload.size()) + payload;
}

// Cuts the peer's stream into messages. A message's buffer starts at first_step bytes and grows
// with the bytes that came, never from a declared length.
class Reader {
public:
    Reader(qint64 max_message_bytes, qint64 first_step) : m_max(max_message_bytes), m_step(std::max<qint64>(first_step, 1)) {}

    // A message past this size goes to spill() a piece at a time as it arrives (what came of it
    // before, then the rest), never into memory; on_message then gets an empty payload and the
    // spill's owner holds the message. A false from spill is a failure to read.
    void spill_messages_past(qint64 from_bytes, std::function<bool(const char *, qint64)> spill)
    {
        m_spill_from = from_bytes;
        m_spill = std::move(spill);
    }

    // Calls on_message(opcode, payload) for each whole text or binary message and each control
    // frame, and stops after one once keep_reading() says no. False (with why) for a frame
    // that breaks the protocol or a message larger than the maximum.
    template <class OnMessage, class KeepReading>
    bool read_from(QIODevice &dev, OnMessage &&on_message, QString &why, KeepReading &&keep_reading)
    {
        return read_from(dev, on_message, why, keep_reading, [](qint64) { return true; });
    }
    // The same, reading a data frame's payload only once admit(its declared length) said yes;
    // until then its head waits read and the payload unread, and admit is asked again on the
    // next call. Control frames (at most 125 bytes) need no admission.
    template <class OnMessage, class KeepReading, class Admit>
    bool read_from(QIODevice &dev, OnMessage &&on_message, QString &why, KeepReading &&keep_reading, Admit &&admit)
    {
        while (true) {
            if (!m_in_payload) {
                if (!read_head(dev, why))
                    return false;
                if (!m_in_payload)
                    return true;
            }
            if (!m_control && !m_spilling && m_spill && m_msg_have + m_frame_left > m_spill_from) {
                // What came of the message so far goes first; its memory is freed.
                if (m_msg_have > 0 && !m_spill(m_msg.constData(), m_msg_have))
                    return fail(why, QStringLiteral("cannot keep the request's bytes"));
                m_msg = QByteArray();
                m_spilling = true;
            }
            if (!m_control && !m_admitted) {
                // A spilled frame holds no memory: it asks for no room.
                if (!m_spilling && !admit(m_frame_left))
                    return true;
                m_admitted = true;
            }
            while (m_frame_left > 0 && !m_control && m_spilling) {
                char piece[64 * 1024];
                const qint64 got = dev.read(piece, std::min<qint64>(sizeof piece, m_frame_left));
                if (got < 0)
                    return fail(why, QStringLiteral("cannot read the connection"));
                if (got == 0)
                    return true;
                if (m_masked)
                    for (qint64 i = 0; i < got; ++i)
                        piece[i] = char(piece[i] ^ m_mask[(m_mask_at + i) % 4]);
                m_mask_at = (m_mask_at + got) % 4;
                if (!m_spill(piece, got))
                    return fail(why, QStringLiteral("cannot keep the request's bytes"));
                m_frame_left -= got;
                m_msg_have += got;
            }
            while (m_frame_left > 0) {
                QByteArray &buf = m_control ? m_ctrl : m_msg;
                const qint64 at = m_control ? m_ctrl_have : m_msg_have;
                if (at == buf.size()) {
                    // Exactly this room: a plain resize would round it up to the next power of two.
                    const qint64 frame_end = at + m_frame_left;
                    const qsizetype next = qsizetype(std::min(frame_end, std::max<qint64>(buf.size() * 2, m_step)));
                    buf.reserve(next);
                    buf.resize(next);
                }
                const qint64 got = dev.read(buf.data() + at, std::min<qint64>(buf.size() - at, m_frame_left));
                if (got < 0) {
                    why = QStringLiteral("cannot read the connection");
                    return false;
                }
                if (got == 0)
                    return true;
                if (m_masked)
                    for (qint64 i = 0; i < got; ++i)
                        buf[qsizetype(at + i)] = char(buf[qsizetype(at + i)] ^ m_mask[(m_mask_at + i) % 4]);
                m_mask_at = (m_mask_at + got) % 4;
                m_frame_left -= got;
                (m_control ? m_ctrl_have : m_msg_have) += got;
            }
            m_in_payload = false;
            m_admitted = false;
            m_head_have = 0;
            if (m_control) {
                QByteArray payload = std::move(m_ctrl);
                payload.resize(qsizetype(m_ctrl_have));
                m_ctrl = QByteArray();
                m_ctrl_have = 0;
                on_message(m_frame_op, payload);
            } else if (m_fin) {
                QByteArray payload = std::move(m_msg);
                payload.resize(m_spilling ? 0 : qsizetype(m_msg_have));
                m_msg = QByteArray();
                m_msg_have = 0;
                m_in_message = false;
                m_spilling = false;
                on_message(m_msg_op, payload);
            }
            if (!keep_reading())
                return true;
        }
    }

    // True between a message's first byte and its last (a control frame's too).
    bool in_frame() const { return m_in_message || m_in_payload || m_head_have > 0; }
    qint64 reserved_bytes() const { return m_msg.capacity() + m_ctrl.capacity(); }
    // The message so far and the rest of its frame under way once admitted, or what the
    // buffers hold if that is more.
    qint64 counted_bytes() const
    {
        if (m_spilling)
            return m_ctrl.capacity();
        const qint64 admitted = m_msg_have + (m_in_payload && m_admitted ? m_frame_left : 0);
        return std::max(admitted, qint64(m_msg.capacity())) + m_ctrl.capacity();
    }

private:
    bool fail(QString &why, const QString &text)
    {
        why = text;
        return false;
    }
    // Reads what the device holds of the next frame's head; m_in_payload once it is whole.
    bool read_head(QIODevice &dev, QString &why)
    {
        while (true) {
            qint64 need = 2;
            if (m_head_have >= 2) {
                const int len7 = uchar(m_head[1]) & 0x7F;
                need += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((uchar(m_head[1]) & 0x80) ? 4 : 0);
            }
            if (m_head_have == need)
                break;
            const qint64 got = dev.read(m_head + m_head_have, need - m_head_have);
            if (got < 0)
                return fail(why, QStringLiteral("cannot read the connection"));
            if (got == 0)
                return true;
            m_head_have += got;
        }
        const uchar b0 = uchar(m_head[0]), b1 = uchar(m_head[1]);
        m_fin = (b0 & 0x80) != 0;
        const int op = b0 & 0x0F;
        const int len7 = b1 & 0x7F;
        qint64 at = 2;
        quint64 len = quint64(len7);
        if (len7 == 126) {
            len = qFromBigEndian<quint16>(m_head + 2);
            at = 4;
        } else if (len7 == 127) {
            len = qFromBigEndian<quint64>(m_head + 2);
            at = 10;
        }
        m_masked = (b1 & 0x80) != 0;
        if (m_masked)
            std::copy(m_head + at, m_head + at + 4, m_mask);
        m_mask_at = 0;
        if (b0 & 0x70)
            return fail(why, QStringLiteral("a frame with reserved bits set"));
        m_control = (op & 0x8) != 0;
        if (m_control) {
            if (op != CLOSE && op != PING && op != PONG)
                return fail(why, QStringLiteral("a frame of an unknown kind"));
            if (len > 125 || !m_fin)
                return fail(why, QStringLiteral("a control frame that is long or in parts"));
        } else {
            if (op != CONTINUATION && op != TEXT && op != BINARY)
                return fail(why, QStringLiteral("a frame of an unknown kind"));
            if ((op == CONTINUATION) != m_in_message)
                return fail(why, QStringLiteral("a message part out of its order"));
            if (len > quint64(m_max) || quint64(m_msg_have) + len > quint64(m_max))
                return fail(why, QStringLiteral("a message of more than %1 bytes").arg(m_max));
            if (op != CONTINUATION)
                m_msg_op = op;
            m_in_message = true;
        }
        m_frame_op = op;
        m_frame_left = qint64(len);
        m_in_payload = true;
        return true;
    }

    qint64 m_max;
    qint64 m_step;
    char m_head[14] = {};
    qint64 m_head_have = 0;
    bool m_in_payload = false;
    bool m_admitted = false;
    bool m_fin = false;
    bool m_control = false;
    bool m_masked = false;
    char m_mask[4] = {};
    qint64 m_mask_at = 0;
    int m_frame_op = 0;
    qint64 m_frame_left = 0;
    // The message under way (its parts so far) and the control frame under way.
    bool m_in_message = false;
    int m_msg_op = 0;
    QByteArray m_msg;
    qint64 m_msg_have = 0;
    QByteArray m_ctrl;
    qint64 m_ctrl_have = 0;
    qint64 m_spill_from = 0;
    std::function<bool(const char *, qint64)> m_spill;
    bool m_spilling = false;
};

} // namespace velmora::worker::ws
