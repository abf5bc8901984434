/*
 * Reads one secret setting into value when the task runs, leaving the result for whoever started
 * it.
 */
#include "settings/preference_jobs/read_secret_setting_thread.h"

namespace velmora {

ReadSecretSettingThread::ReadSecretSettingThread(QObject *parent, const velmoracore::SecretSetting &setting_)
    : VMRThread(parent), setting(setting_)
{
}

void ReadSecretSettingThread::_run() { value = setting.value(); }

} // namespace velmora
