#pragma once
// How far two grabs of a window differ, for tests that compare what is shown.
#include <QImage>

namespace velmora_test {

// The share of the pixels that differ between two pictures of one size (1 when the sizes differ).
inline double differing(const QImage &a, const QImage &b)
{
    if (a.isNull() || a.size() != b.size())
        return 1;
    qint64 n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return double(n) / (double(a.width()) * a.height());
}

} // namespace velmora_test
