/*
 * Loads or creates a secret key file and uses it to compute and check keyed marks over file
 * hashes. Opening yields a seal by value, with a key only when every step succeeded; marking and
 * verifying both go through the same HMAC, so a seal without a key yields empty marks and verifies
 * nothing. One process-wide seal sits behind a mutex and is handed out as copies.
 */
#include "worker/model_seal.h"

#include "core/base/atomic_file.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <mutex>

namespace velmora::worker {

using namespace velmoracore;

namespace {

std::mutex g_seal_mutex;
ModelSeal g_seal;

// False with why untouched means the file does not exist; false with why set means it exists but
// could not be opened. The caller creates a key only in the first case, so an unreadable key is
// never overwritten.
bool read_key(const QString &path, QByteArray *key, QString *why)
{
    QFile f(path);
    if (!f.exists())
        return false;
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    *key = f.readAll();
    return true;
}

} // namespace

QString ModelSeal::default_key_path()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("worker_keys/model_seal.key"));
}

ModelSeal ModelSeal::open(const QString &key_path, QString *why)
{
    ModelSeal seal;
    QString reason;
    try {
        make_folder(QFileInfo(key_path).absolutePath());
        QFile::setPermissions(QFileInfo(key_path).absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Two workers starting at once make one key between them.
        QLockFile lock(key_path + QStringLiteral(".lock"));
        lock.setStaleLockTime(10000);
        if (!lock.tryLock(10000))
            throw IOError(QStringLiteral("cannot lock %1").arg(key_path));
        QByteArray key;
        if (!read_key(key_path, &key, &reason) && reason.isEmpty()) {
            key.resize(KEY_BYTES);
            // Fills the buffer as whole 32-bit words, so KEY_BYTES must stay a multiple of 4: 32
            // bytes are 8 words.
            QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(key.data()),
                                                 reinterpret_cast<quint32 *>(key.data() + key.size()));
            write_file_atomically(key_path, key, true);
        }
        // A file of, say, 31 bytes is refused and left in place, not replaced.
        if (reason.isEmpty() && key.size() != KEY_BYTES)
            reason = QStringLiteral("%1 is not a key of this worker (%2 bytes)").arg(key_path).arg(key.size());
        if (reason.isEmpty())
            seal.m_key = key;
    } catch (const VMRError &e) {
        reason = e.message();
    }
    if (why)
        *why = reason;
    return seal;
}

QString ModelSeal::mark(const QString &file_sha256) const
{
    if (!usable() || file_sha256.isEmpty())
        return {};
    // The hash is keyed as text, so the same digest in upper and lower case gives different marks.
    return QString::fromLatin1(QMessageAuthenticationCode::hash("velmora model file:" + file_sha256.toLatin1(), m_key,
                                                                QCryptographicHash::Sha256)
                                   .toHex());
}

bool ModelSeal::verifies(const QString &file_sha256, const QString &mark_text) const
{
    const QByteArray want = mark(file_sha256).toLatin1();
    const QByteArray got = mark_text.toLatin1();
    // The empty check keeps an unusable seal from accepting an empty mark; equal sizes keep the
    // loop's indexing in range.
    if (want.isEmpty() || got.size() != want.size())
        return false;
    // Differences are gathered over the full length, so the time taken does not show where the
    // first mismatch is.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < want.size(); ++i)
        diff |= static_cast<unsigned char>(want[i] ^ got[i]);
    return diff == 0;
}

void set_model_seal(const ModelSeal &seal)
{
    std::lock_guard lock(g_seal_mutex);
    g_seal = seal;
}

ModelSeal model_seal()
{
    std::lock_guard lock(g_seal_mutex);
    return g_seal;
}

} // namespace velmora::worker
