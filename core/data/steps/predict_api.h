#pragma once

#include "core/data/steps/step_executor.h"

#include <QByteArray>

namespace velmoracore {

// A prediction by a deployed model service: the rows of COLUMN_LIST (named as MODEL_COLUMN_LIST
// when given) go to PREDICT_API_URL in batches of PREDICT_API_BATCH_SIZE rows, each a POST of
// {"columns": [...], "data": [[...], ...]} with the token as "Authorization: Bearer"; with
// COMPRESSION_ALGO "lz4" the body is LZ4-compressed ("Content-Encoding: lz4": the original size
// as 4 little-endian bytes, then one LZ4 block). Each answer {"predictions": [...]} holds one
// value per row sent; the values join into NEW_COLUMN_NAME in row order. Throws ValueError
// without a token, for a refused request or an answer of the wrong length.
DataFrame run_predict_api_step(const DataFrame &df, const Step &step, const StepContext &ctx);

// The LZ4 form of a body as the step sends it, and back (tests and the scripted host).
QByteArray lz4_pack(const QByteArray &raw);
QByteArray lz4_unpack(const QByteArray &packed);

} // namespace velmoracore
