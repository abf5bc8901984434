#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

namespace velmoracore {

// Constants of the core library. Folders are computed on each call from HOME, so a test
// that points HOME at a temporary folder before first use never touches the real one.
struct CoreDef {
    // ~/velmora: what the user sees and keeps (samples, snippets, saved worksheets).
    static QString WORKING_DIR();
    // ~/.velmora: settings, logs, caches.
    static QString CONFIG_DIR();
    // Auto-save files of worksheets that were never saved.
    static QString AUTOSAVE_PATH();
    // The application's own temporary files; only files under it may be deleted after opening.
    static QString TEMP_DIR();
    // The local Cloud Worker's home folder: every path a worker is given stays inside it.
    static QString NODE_HOME_PATH();
    // Where uploaded local data go on a Cloud Worker (relative to the worker's home).
    static inline const QString UPLOAD_FOLDER_IN_NODE = QStringLiteral("uploads");
    // Where S3 transfers keep their files on a Cloud Worker, one folder per file (relative to
    // the worker's home); the worker removes it when the last of those folders goes.
    static inline const QString TRANSFERS_FOLDER_IN_NODE = QStringLiteral(".velmora_transfers");
    // Data profiles a Cloud Worker writes, under its home's configuration folder (".velmora/").
    static inline const QString DATA_PROFILE_DIR = QStringLiteral("data_profiles");

    // The worksheet file type, with its dot.
    static inline const QString APP_FILE_TYPE = QStringLiteral(".vmr");
    // Whether a file's name (no folder) is that of an auto-save file written beside a saved
    // worksheet: ".<name>.<user>" or ".<name>.autosave", then APP_FILE_TYPE.
    static bool is_autosave_file_name(const QString &file_name);

    // Debug mode: extra diagnostics. Switchable at run time (tests cover both sides).
    static inline std::atomic<bool> DEBUG{false};

    // Text the Cloud Worker client puts into details when a worker refuses the web-socket handshake.
    // Starts the failure a Cloud Worker answers for a database kind whose driver it lacks.
    static inline const QString NO_SUCH_MODULE_ERROR = QStringLiteral("NoSuchModuleError: ");
    static inline const QString WEBSOCKET_BAD_STATUS_EXCEPTION =
        QStringLiteral("WebSocketBadStatusException");

    // The hosted Kubernetes cloud service's address: the core setting k8s__console_url.
    static QString SAAS_SERVICE_URL();
    // The hosted service's preview, and the page to contact us, under general__website_url.
    static QString SAAS_SERVICE_PREVIEW_URL();
    static QString CONTACT_US_PAGE_URL();

    // The test function the snippet library writes under a snippet it opens in a code tab.
    static inline const QString TEST_SNIPPET_FUNC_NAME = QStringLiteral("test_velmora_snippet");

    static constexpr int LOW_DISK_WARNING_LEVEL_PERCENTAGE = 10;
    static constexpr int LOW_MEMORY_WARNING_LEVEL_PERCENTAGE = 10;
    // Rows per sheet that Excel accepts, header row excluded.
    static constexpr qint64 MAX_EXCEL_ROWS = 1048575;

    // Model builds. The algorithm lists hold "code -description" entries; their codes are the
    // estimators the local Cloud Worker builds and predicts with.
    static constexpr int MODEL_BUILD_DEFAULT_NUM_CLUSTERS = 4;
    static constexpr int MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE = 12;
    // Ends the file name of a model's spreadsheet version ("<short name>_<version>_" before it).
    static inline const QString XL_MODEL_FILE_NAME = QStringLiteral("excel_model.xlsx");
    static inline const QStringList MODEL_CLASSIFICATION_ALGO_LIST = {
        QStringLiteral("lr -Logistic Regression"), QStringLiteral("dt -Decision Tree Classifier"),
        QStringLiteral("rf -Random Forest Classifier"), QStringLiteral("et -Extra Trees Classifier"),
        QStringLiteral("gb -Gradient Boosting Classifier"), QStringLiteral("knn -K Neighbors Classifier"),
        QStringLiteral("nb -Naive Bayes"), QStringLiteral("svm -Linear SVM Classifier"),
        QStringLiteral("ridge -Ridge Classifier")};
    static inline const QStringList MODEL_REGRESSION_ALGO_LIST = {
        QStringLiteral("lr -Linear Regression"), QStringLiteral("ridge -Ridge Regression"),
        QStringLiteral("lasso -Lasso Regression"), QStringLiteral("enet -Elastic Net"),
        QStringLiteral("huber -Huber Regressor"), QStringLiteral("dt -Decision Tree Regressor"),
        QStringLiteral("rf -Random Forest Regressor"), QStringLiteral("et -Extra Trees Regressor"),
        QStringLiteral("gb -Gradient Boosting Regressor"), QStringLiteral("knn -K Neighbors Regressor")};
    static inline const QStringList MODEL_ANOMALY_DETECTION_ALGO_LIST = {
        QStringLiteral("iforest -Isolation Forest"), QStringLiteral("lof -Local Outlier Factor"),
        QStringLiteral("ocsvm -One-class SVM"), QStringLiteral("ellenv -Elliptic Envelope")};
    // "mbkmeans" stands before "kmeans": the dialog presets the last entry whose code holds "kmeans".
    static inline const QStringList MODEL_CLUSTERING_ALGO_LIST = {
        QStringLiteral("mbkmeans -Mini-Batch K-Means"), QStringLiteral("kmeans -K-Means Clustering"),
        QStringLiteral("birch -BIRCH Clustering"), QStringLiteral("meanshift -Mean Shift Clustering"),
        QStringLiteral("gmm -Gaussian Mixture")};
    static inline const QStringList MODEL_TIME_SERIES_ALGO_LIST = {
        QStringLiteral("naive -Naive Forecaster"), QStringLiteral("snaive -Seasonal Naive Forecaster"),
        QStringLiteral("ets -Exponential Smoothing"), QStringLiteral("arima -ARIMA"),
        QStringLiteral("theta -Theta Forecaster")};
};

} // namespace velmoracore
