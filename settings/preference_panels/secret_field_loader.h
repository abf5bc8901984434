#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/base/secret_setting.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QLineEdit;

namespace velmora {

// Fills a page's secret fields from a task, so that building the page never waits on the
// secret service. What the user types wins over a late answer, and a page saved before the
// answer leaves the stored secret as it is.
class SecretFieldLoader : public QObject {
    Q_OBJECT
public:
    // conf: the configuration that holds the setting (its reference is read at once).
    SecretFieldLoader(QObject *owner, velmoracore::ConfBase &conf, const velmoracore::SecretSetting &setting,
                      QList<QLineEdit *> edits);

    // True once the fields show the stored secret or the user typed into one of them: only
    // then does the page's save write the setting.
    bool may_save() const { return m_loaded || m_edited; }
    bool loaded() const { return m_loaded; }

private:
    void _on_read(class ReadSecretSettingThread *thread);

    QList<QPointer<QLineEdit>> m_edits;
    bool m_loaded = false;
    bool m_edited = false;
    bool m_filling = false;
    ThreadManager m_thread_manager;
};

} // namespace velmora
