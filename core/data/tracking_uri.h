#pragma once

#include <QString>

namespace velmoracore {

// The MLflow tracking address as steps, configurations, files and logs may hold it: a password
// in its user part is replaced by "****" ("postgresql://me:****@db/mlflow"); an address without
// one is unchanged.
QString mask_tracking_uri(const QString &uri);

// What is sent for a step's address: the stored address when the step holds its masked form,
// else the step's own text.
QString unmask_tracking_uri(const QString &in_step, const QString &stored);

} // namespace velmoracore
