#include "settings/preference_jobs/check_aws_keys_thread.h"

#include "core/cloud/cloud_conf_manager.h"

namespace velmora {

CheckAwsKeysThread::CheckAwsKeysThread(QObject *parent, QString secret_key_) : VMRThread(parent), secret_key(std::move(secret_key_)) {}

void CheckAwsKeysThread::_run() { held = velmoracore::CloudConfManager::read_keys(secret_key).has_value(); }

} // namespace velmora
