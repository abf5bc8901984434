// libFuzzer target: the .xlsx reader on arbitrary bytes (a ZIP archive of XML parts); every
// cell of a frame read is formatted.

#include "core/base/vmr_error.h"
#include "core/data/data_frame.h"
#include "core/data/io/read_budget.h"
#include "core/data/io/xlsx_detail.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

using namespace velmoracore;

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // QuaZip warns about every bad offset; cells and the text they build are capped to stay
    // within the fuzzer's limit.
    static const bool set_up = (qInstallMessageHandler(quiet), xlsx::set_max_cells(std::int64_t(1) << 22),
                                set_reader_memory_budget(std::int64_t(256) << 20), true);
    (void)set_up;
    QBuffer buf;
    buf.setData(reinterpret_cast<const char *>(data), qsizetype(size));
    buf.open(QIODevice::ReadOnly);
    try {
        const DataFrame df = xlsx::read_xlsx_device(&buf, QStringLiteral("fuzz.xlsx"));
        for (int c = 0; c < df.num_cols(); ++c)
            for (std::int64_t r = 0; r < df.num_rows(); ++r)
                (void)df.cell_text(r, c);
    } catch (const VMRError &) {
    }
    return 0;
}
