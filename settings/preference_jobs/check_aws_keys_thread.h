#pragma once

#include "app/job_base/vmr_thread.h"

namespace velmora {

// Asks the secret store whether it holds the keys of an AWS user configuration, off the UI
// thread (the first read may wait on the secret service). The keys never leave the task.
class CheckAwsKeysThread : public VMRThread {
    Q_OBJECT
public:
    CheckAwsKeysThread(QObject *parent, QString secret_key);

    const QString secret_key;
    bool held = false;

protected:
    void _run() override;
};

} // namespace velmora
