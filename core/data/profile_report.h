#pragma once

#include "core/data/data_frame.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmoracore {

// Figures of one column for the data profile.
struct ProfileColumn {
    QString name;
    QString dtype;
    std::int64_t count = 0;   // present values
    std::int64_t missing = 0;
    std::int64_t distinct = 0; // present values told apart
    // Numbers: "min", "max", "mean", "std", "25%", "50%", "75%", "zeros"; histogram below.
    // Texts: "min_length", "mean_length", "max_length". Date-times: "min", "max" as text.
    QVariantMap figures;
    QList<double> hist_values, bin_edges;
    QList<QPair<QString, std::int64_t>> top_values; // texts: the most frequent, most first
    bool numeric = false, text = false, datetime = false;
};

struct ProfileFigures {
    std::int64_t rows = 0;
    int columns = 0;
    std::int64_t missing_cells = 0;
    std::int64_t duplicate_rows = 0; // rows equal to an earlier row
    std::int64_t memory_bytes = 0;
    QList<ProfileColumn> column_figures;
    QStringList numeric_columns;
    // Pearson correlations of the numeric columns (pairwise complete rows), row by row.
    QList<QList<double>> correlations;
};

ProfileFigures profile_figures(const DataFrame &df, int top_values = 10);

// One self-contained HTML page: no script, no outside resource, every text from the data
// escaped. With an original frame its figures stand beside the current ones.
QByteArray build_profile_report(const DataFrame &df, const QString &title,
                                const std::optional<DataFrame> &original = std::nullopt);
// The same page from figures found elsewhere (a frame on a cluster).
QByteArray profile_report_page(const ProfileFigures &now, const QString &title,
                               const std::optional<ProfileFigures> &before = std::nullopt);

QString html_escape(const QString &text);

} // namespace velmoracore
