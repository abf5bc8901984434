#pragma once

#include "core/data/data_frame.h"
#include "core/data/value_format.h"

#include <QTest>

#include <cstdint>
#include <vector>

namespace velmora::test {

// A read-back column of date-time texts holds, row by row, exactly the instants written (ns,
// with NaT where the value was missing). A failure ends the calling test function's check here:
// the caller returns on QTest::currentTestFailed().
inline void check_texts_hold_instants(const velmoracore::Column &z, const std::vector<std::int64_t> &ns,
                                      std::int64_t nat)
{
    // Texts, as pandas reads them without parse_dates.
    QCOMPARE(z.dtype(), velmoracore::DType::OBJECT);
    QCOMPARE(z.size(), std::int64_t(ns.size()));
    for (std::size_t r = 0; r < ns.size(); ++r) {
        QCOMPARE(z.is_na(std::int64_t(r)), ns[r] == nat);
        std::int64_t got = 0;
        if (ns[r] != nat) {
            QVERIFY(velmoracore::parse_datetime_ns(z.str(std::int64_t(r)), &got));
            QCOMPARE(got, ns[r]);
        }
    }
}

} // namespace velmora::test
