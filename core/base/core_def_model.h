#pragma once

#include <QString>

namespace velmoracore {

// Constants of model builds and predictions, beside CoreDef.
struct CoreDefModel {
    // The configuration file a model build writes into its model folder (JSON, a ModelConfig).
    static inline const QString MODEL_CONF_JSON_FILE_NAME = QStringLiteral("model_conf.json");
    // The folder under the Cloud Worker's home that holds the model builds.
    static inline const QString MODELS_DIR = QStringLiteral("models");
    // In a model folder: the build's notebook, and the build log in its own folder.
    static inline const QString MODEL_NOTEBOOK_NAME = QStringLiteral("model_notebook.ipynb");
    static inline const QString MODEL_EXPERIMENT_DIR = QStringLiteral("logs");
    static inline const QString MODEL_LOG_FILE = QStringLiteral("build.log");
    // Rows a prediction sends to the model service in one request.
    static constexpr int DEFAULT_BATCH_SIZE = 10000;
    // Rows up to which the rows sent to the model service are not compressed.
    static constexpr qint64 DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN = 10000;
};

} // namespace velmoracore
