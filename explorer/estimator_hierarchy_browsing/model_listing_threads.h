#pragma once

// The two listings of the model location tree, each in a background task over its own copy
// of the console client; the completion handler (UI thread) binds the answer.
#include "app/job_base/vmr_thread.h"
#include "core/cloud/model_meta.h"
#include "core/net/k8s_console_client.h"

#include <QList>

namespace velmora {

// The region's model locations.
class ListModelPrefixesThread : public VMRThread {
    Q_OBJECT
public:
    ListModelPrefixesThread(QObject *parent, velmoracore::K8sConsoleClient console_client,
                            bool only_with_model_write_access, int generation);

    const velmoracore::K8sConsoleClient console_client;
    const bool only_with_model_write_access;
    // The tree's listing this answer belongs to; an older one is dropped.
    const int generation;
    QList<velmoracore::ModelPrefix> model_prefixes;

protected:
    void _run() override;
};

// The models under one location.
class ListModelsThread : public VMRThread {
    Q_OBJECT
public:
    ListModelsThread(QObject *parent, velmoracore::K8sConsoleClient console_client, QString prefix_key,
                     QString element_uuid, int generation);

    const velmoracore::K8sConsoleClient console_client;
    const QString prefix_key;
    const QString element_uuid;
    const int generation;
    QList<velmoracore::ModelMeta> models;

protected:
    void _run() override;
};

} // namespace velmora
