#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"
#include "core/data/step.h"

#include <cstdint>
#include <optional>

namespace velmora {

// Runs a snippet on a sample of a frame, off the UI thread: the sample, the run-snippet step
// on it, and the result in test_df; what the snippet printed ends the success message.
class TestSnippetThread : public VMRThread {
    Q_OBJECT
public:
    static inline const QString SUCCESS_MSG =
        QStringLiteral("Completed running snippet and displaying new data in table.. ");

    TestSnippetThread(QObject *parent, velmoracore::DataFrame df, const QString &sampling_method,
                      std::optional<std::int64_t> sample_size, const QString &snippet_path, const QString &code_block,
                      const velmoracore::StepTableEntries &snippet_params,
                      const std::optional<QString> &success_msg = std::nullopt,
                      const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::DataFrame df;
    QString sampling_method;
    std::optional<std::int64_t> sample_size;
    QString snippet_path;
    QString code_block;
    velmoracore::StepTableEntries snippet_params;
    std::optional<velmoracore::DataFrame> test_df;
    // Seconds the snippet may run; none: no limit.
    std::optional<double> time_limit_s;

    void purge_payload() override;

protected:
    void _run() override;
};

} // namespace velmora
