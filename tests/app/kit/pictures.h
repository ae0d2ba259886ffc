// Comparing drawn pictures on any machine: antialiased edges and gradients
// are not promised to come out alike on every processor, Qt build and
// library (Qt picks its blending and gradient code by what the processor
// offers), so a drawn picture is compared within a small tolerance, never
// bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>

namespace orvacloud::testing {

// Whether every channel of `a` and `b`, alpha too, differs by at most `levels`.
inline bool colors_near(const QColor& a, const QColor& b, int levels = 3) {
    return std::abs(a.red() - b.red()) <= levels && std::abs(a.green() - b.green()) <= levels &&
           std::abs(a.blue() - b.blue()) <= levels && std::abs(a.alpha() - b.alpha()) <= levels;
}

// How far two pictures of one size lie apart, compared premultiplied: a
// nearly clear pixel's colour counts only as much as it shows.
struct PictureDifference {
    int off = 0;      // pixels with a channel off by more than the tolerance
    int largest = 0;  // the largest difference of any channel of any pixel
};

inline PictureDifference picture_difference(const QImage& a, const QImage& b, int levels) {
    const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    PictureDifference d;
    for (int y = 0; y < pa.height(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(pa.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(pb.constScanLine(y));
        for (int x = 0; x < pa.width(); ++x) {
            const int most = std::max(
                {std::abs(qRed(la[x]) - qRed(lb[x])), std::abs(qGreen(la[x]) - qGreen(lb[x])),
                 std::abs(qBlue(la[x]) - qBlue(lb[x])), std::abs(qAlpha(la[x]) - qAlpha(lb[x]))});
            d.largest = std::max(d.largest, most);
            if (most > levels) ++d.off;
        }
    }
    return d;
}

// The same picture as far as the eye goes: the same size, every channel of
// every pixel within `levels`, but for at most `share` of the pixels (edges
// a rasteriser covers a little differently), none of which is off by more
// than `most`.
inline ::testing::AssertionResult looks_alike(const QImage& a, const QImage& b, int levels = 4,
                                              double share = 0.02, int most = 48) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes differ: " << a.width() << "x" << a.height()
                                             << " and " << b.width() << "x" << b.height();
    }
    const PictureDifference d = picture_difference(a, b, levels);
    const double pixels = static_cast<double>(a.width()) * a.height();
    if (d.off > share * pixels || d.largest > most) {
        return ::testing::AssertionFailure()
               << d.off << " of " << pixels << " pixels off by more than " << levels
               << " levels, the largest difference " << d.largest;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvacloud::testing
