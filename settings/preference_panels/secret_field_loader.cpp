#include "settings/preference_panels/secret_field_loader.h"

#include "core/base/vmr_error.h"
#include "settings/preference_jobs/read_secret_setting_thread.h"

#include <QLineEdit>

namespace velmora {

SecretFieldLoader::SecretFieldLoader(QObject *owner, velmoracore::ConfBase &conf, const velmoracore::SecretSetting &setting,
                                     QList<QLineEdit *> edits)
    : QObject(owner)
{
    for (QLineEdit *e : edits) {
        m_edits << e;
        // Any change but the loader's own fill counts: typed, pasted or set by the page.
        connect(e, &QLineEdit::textChanged, this, [this]() {
            if (!m_filling)
                m_edited = true;
        });
    }
    // Only a value kept in the secret store needs the task; none, empty or an old plain text
    // is in the settings file and shown at once.
    const QStringList where = setting.store_key().split(u'/');
    QString reference;
    try {
        reference = conf._get(where.value(1), where.value(2), velmoracore::ConfBase::ValueType::Text).toString();
    } catch (const velmoracore::VMRError &) {
        reference = QString(); // never set
    }
    if (reference != velmoracore::SecretSetting::REFERENCE) {
        m_filling = true;
        if (!reference.isNull())
            for (const auto &e : m_edits)
                e->setText(reference);
        m_filling = false;
        m_loaded = true;
        return;
    }
    auto *thread = new ReadSecretSettingThread(this, setting);
    m_thread_manager.start_thread(thread, [this](VMRThread *t) { _on_read(static_cast<ReadSecretSettingThread *>(t)); });
}

void SecretFieldLoader::_on_read(ReadSecretSettingThread *thread)
{
    if (!thread->success() || m_edited) {
        // A failed read leaves the fields as they are; saving them then stores what they show
        // only if the user typed.
        m_loaded = thread->success();
        return;
    }
    m_filling = true;
    if (!thread->value.isNull())
        for (const auto &e : m_edits)
            if (e)
                e->setText(thread->value);
    m_filling = false;
    thread->purge_payload();
    m_loaded = true;
}

} // namespace velmora
