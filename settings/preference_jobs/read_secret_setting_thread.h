#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/base/secret_setting.h"

namespace velmora {

// Reads a secret setting off the UI thread (the first read may wait on the secret service).
class ReadSecretSettingThread : public VMRThread {
    Q_OBJECT
public:
    // setting: a member of the process-wide configuration, which outlives every task.
    ReadSecretSettingThread(QObject *parent, const velmoracore::SecretSetting &setting);

    const velmoracore::SecretSetting &setting;
    // Null when the setting has no value.
    QString value;

    void purge_payload() override { value.clear(); }

protected:
    void _run() override;
};

} // namespace velmora
