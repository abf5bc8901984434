#pragma once

#include <QByteArray>
#include <QString>

namespace velmora::worker {

// The worker's mark on the models it builds. Loading a model file runs the code it holds, so a
// file is loaded unasked only when its configuration carries this mark: an HMAC of the file's
// SHA-256 keyed by a secret of this worker's account, made at the first start and kept outside
// the home (owner-only), where no upload or transfer reaches.
class ModelSeal {
public:
    // The key's file: in the per-user folder, beside (never inside) the default home.
    static QString default_key_path();
    // Reads the key, making it the first time. A key that cannot be read or made leaves the
    // seal unusable (why says so): nothing is marked and every model needs the user's trust.
    static ModelSeal open(const QString &key_path, QString *why = nullptr);

    bool usable() const { return m_key.size() == KEY_BYTES; }
    // The mark of a model file with this SHA-256 (hex); empty when unusable.
    QString mark(const QString &file_sha256) const;
    bool verifies(const QString &file_sha256, const QString &mark) const;

private:
    static constexpr int KEY_BYTES = 32;
    QByteArray m_key;
};

// The worker's seal, set once when its service starts (unusable until then).
void set_model_seal(const ModelSeal &seal);
ModelSeal model_seal();

} // namespace velmora::worker
