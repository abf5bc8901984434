#pragma once

#include "core/data/activity_log.h"
#include "core/data/col_view_stat.h"
#include "core/data/conn_conf.h"
#include "core/data/data_frame.h"
#include "core/data/io/file_reader.h"
#include "core/data/step.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace velmoracore {

// One worksheet: its data, its steps, its column view states and its activity log.
class Worksheet {
public:
    Worksheet();

    QString ws_uuid;
    QString tab_name = QStringLiteral("Sheet");
    // The rows read into the application, after the steps ran.
    DataFrame df;
    // The frame as first loaded (before any step), or none.
    std::optional<DataFrame> original_df;
    // The steps in running order; the first one loads the data.
    StepList step_list;
    // One state per column of df, in df's column order.
    QList<ColViewStat> col_view_stat_list;
    // The column states each earlier state of the steps was last shown with, for undo: entry i
    // belongs to the worksheet after its first i + 1 steps; an empty entry is one not known.
    // Never holds the current state's (col_view_stat_list), nor one past it.
    QList<QList<ColViewStat>> state_layouts;
    ActivityLog activity_log;
    // The export step of the last data export (replayed by code generation), or none.
    std::optional<Step> export_data_step;
    // Set by the model build once it has one; none until then.
    std::optional<Step> build_model_step;
    // Where the worksheet was last saved (empty: never saved).
    QString file_path;
    // A worksheet opened from a file saved with part of its rows ("Include Top" or "Include
    // Bottom"): which rows were kept and how many rows the whole frames had then. df is the
    // file's frame; original_df holds only the kept source rows, so steps run again start from
    // those. None for a worksheet that holds all its rows; a new load clears it.
    struct HeldPart {
        QString sampling_method; // "TOP" or "BOTTOM"
        std::int64_t num_rows = 0;          // rows of the whole df
        std::int64_t original_num_rows = 0; // rows of the whole first-read frame
    };
    std::optional<HeldPart> held_part;
    // What the load of original_df learned of the source rows it did not take (a read that
    // stopped at its count, a sample); none when the load could not say (a file's cached rows,
    // an older worker). Never saved.
    std::optional<SourceExtent> source_extent;
    // Whether the user lets this worksheet's code steps run. Code that came from a file, a
    // changes file or a Cloud Worker is untrusted until the user says so; never saved.
    bool code_trusted = true;
    // Where the untrusted code came from, for the question asked before it runs.
    enum class CodeOrigin { FILE, CLOUD_WORKER };
    CodeOrigin untrusted_code_origin = CodeOrigin::FILE;

    // Some step carries code and the user has not trusted it.
    bool has_untrusted_code() const;
    // A readable name per code step, in step order (for the question asked before running),
    // with the database query a step reads.
    QStringList code_step_names() const;
    static QStringList code_step_names(const StepList &steps);
    void trust_code() { code_trusted = true; }

    // step_list without its first (loading) step.
    StepList steps_without_load_step() const;
    // The connection configuration of the loading step, or null without one.
    ConnConfPtr load_step_conn_conf() const;
    QString get_activity_text(bool use_markdown = false) const { return activity_log.text(use_markdown); }

    // Makes col_view_stat_list match df's columns, keeping the states of kept columns.
    void reset_col_view_stat_list();
    // Drops the data (the tab is closing); steps, states and the log stay.
    void delete_();
};

} // namespace velmoracore
