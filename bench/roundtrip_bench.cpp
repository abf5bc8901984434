// velmora-roundtrip-bench: the spreadsheet round trip at the sheet's row limit.
//
//   velmora-roundtrip-bench [--rows N]... [--dir DIR]   (default: --rows 1048575)
//
// Times export_to_xl with for_xl_prep on the rows of velmora-bench's generated CSV, then
// import_from_xl of that workbook after edits (a column renamed, one category renamed
// throughout, one cell changed), beside the plain workbook read (read_xlsx) of the same file
// in the same run; samples the peak of anonymous memory during the import against the two
// frames it compares. Then process_dp_commands on 10,000 commands (it runs on the UI thread).

#include "bench/bench_data.h"
#include "core/base/core_def.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_reader.h"
#include "core/data/large_buffers.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"
#include "core/data/xl_prep.h"

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace velmoracore;

namespace {


QString commands(int n)
{
    QStringList lines;
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0: lines << xl_prep::dp_rename(QStringLiteral("col %1").arg(i), QStringLiteral("column \"%1\"").arg(i)); break;
        case 1: lines << xl_prep::dp_delete({QStringLiteral("a%1").arg(i), QStringLiteral("b%1").arg(i)}); break;
        case 2: lines << xl_prep::dp_convert(QStringLiteral("n%1").arg(i), QStringLiteral("Decimal")); break;
        default: lines << xl_prep::dp_replace(QStringLiteral("city"), QStringLiteral("Städt %1").arg(i), 1.5 * i); break;
        }
    }
    return lines.join(u'\n');
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the spreadsheet round trip at the sheet's row limit"),
                     {});
    QStringList argl = app.arguments();
    if (!argl.contains(QStringLiteral("--rows")))
        argl << QStringLiteral("--rows") << QString::number(CoreDef::MAX_EXCEL_ROWS);
    const BenchArgs args = parse_bench_args(argl);
    std::printf("| rows | file | export for_xl_prep | plain read | import_from_xl | import / read | read peak / frame | "
                "import peak / two frames |\n|---|---|---|---|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        WorksheetManager wsm;
        wsm.ws.df = read_csv(bench_csv(args.dir, rows));
        wsm.ws.ws_uuid = QStringLiteral("bench");
        const QString path = QDir(args.dir).filePath(QStringLiteral("roundtrip_%1.xlsx").arg(rows));
        const double t0 = now_s();
        wsm.export_to_xl(path, {}, std::nullopt, true);
        const double t_export = now_s() - t0;

        // The edits a person makes in the spreadsheet (not timed).
        {
            DataFrame sheet = read_xlsx(path, QStringLiteral("Sheet1"));
            const DataFrame meta = read_xlsx(path, xl_prep::META_SHEET);
            const QString first = sheet.col_name(0);
            sheet.rename_column(first, first + QStringLiteral("_renamed"));
            const Column &cat = sheet.column(QStringLiteral("category"));
            const std::string from(cat.str(0));
            QStringList cats;
            for (std::int64_t r = 0; r < cat.size(); ++r)
                cats << (cat.str(r) == from ? QStringLiteral("renamed category") : QString::fromUtf8(cat.str(r).data(), qsizetype(cat.str(r).size())));
            sheet.set_column(QStringLiteral("category"), Column::from_qstrings(cats));
            write_xlsx(sheet, path, {{xl_prep::META_SHEET, &meta, true}});
        }
        // Blocks kept from the frames before are handed back first: otherwise their release a
        // few seconds later, in the middle of the read, hides the read's own growth.
        std::int64_t read_peak = 0;
        large_buffers_release_kept();
        {
            PeakSampler sampler;
            (void)read_xlsx(path);
            read_peak = sampler.finish();
        }
        const double t_read = best_of(3, [&] { (void)read_xlsx(path); });
        WorksheetManager::XLImportResult res;
        double t_import = 0;
        std::int64_t peak = 0;
        large_buffers_release_kept();
        {
            PeakSampler sampler;
            const double t1 = now_s();
            res = wsm.import_from_xl(path);
            t_import = now_s() - t1;
            peak = sampler.finish();
        }
        t_import = std::min(t_import, best_of(2, [&] { res = wsm.import_from_xl(path); }));
        const DataFrame edited = read_xlsx(path);
        const double frames = double(wsm.ws.df.memory_usage() + edited.memory_usage());
        if (!res.op_result.success)
            std::fprintf(stderr, "import failed: %s\n", qPrintable(res.op_result.msg.value_or(QString())));
        std::printf("| %lld | %.0f MB | %s | %s | %s | %.2f | %.2f | %.2f |\n", (long long)rows,
                    double(QFileInfo(path).size()) / 1e6, qPrintable(fmt_seconds(t_export)), qPrintable(fmt_seconds(t_read)),
                    qPrintable(fmt_seconds(t_import)), t_import / t_read, double(read_peak) / double(edited.memory_usage()),
                    double(peak) / frames);
        std::fprintf(stderr, "changes:\n%s", qPrintable(res.changes.left(400)));
        std::fflush(stdout);
    }

    const QString text = commands(10000);
    std::size_t steps = 0;
    const double t_dp = best_of(5, [&] { steps = WorksheetManager::process_dp_commands(text).first.size(); });
    std::printf("\nprocess_dp_commands, 10,000 commands: %.1f ms (%zu steps)\n", t_dp * 1000.0, steps);
    return 0;
}
