#include "Fractal.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Iterations before a point counts as inside the set. High enough that the
// boundary shows its detail, and that a view takes a second or more on two
// cores: the pool has something to do.
constexpr int DefaultMaxIterations = 2000;

// How long C takes to escape: a smooth (fractional) iteration count, or -1
// when C stays bounded for MaxIterations, that is when it is in the set.
double EscapeTime(QPointF C, int MaxIterations) {
    double X = 0;
    double Y = 0;
    for (int N = 0; N < MaxIterations; ++N) {
        const double X2 = X * X;
        const double Y2 = Y * Y;
        // A generous escape radius (16) keeps the smoothing free of bands.
        if (X2 + Y2 > 256.0) return N + 1 - std::log2(std::log2(X2 + Y2) / 2);
        Y = 2 * X * Y + C.y();
        X = X2 - Y2 + C.x();
    }
    return -1;
}

// A cyclic gradient: deep blue, sky, white, gold, near black, and round
// again; the set itself is black.
QRgb ColorOf(double Escape) {
    if (Escape < 0) return qRgb(0, 0, 0);
    struct TStop {
        double At;
        int R, G, B;
    };
    static constexpr std::array<TStop, 6> Stops{{{0.0, 0, 7, 100},
                                                 {0.16, 32, 107, 203},
                                                 {0.42, 237, 255, 255},
                                                 {0.6425, 255, 170, 0},
                                                 {0.8575, 0, 2, 0},
                                                 {1.0, 0, 7, 100}}};
    // The square root spreads the few slow escapes near the set over more
    // colours than the many fast ones far from it.
    const double T = std::fmod(std::sqrt(Escape) / 6, 1.0);
    const auto* Upper =
        std::find_if(Stops.begin() + 1, Stops.end(), [T](const TStop& S) { return T <= S.At; });
    const auto* Lower = Upper - 1;
    const double F = (T - Lower->At) / (Upper->At - Lower->At);
    auto Mix = [F](int A, int B) { return static_cast<int>(std::lround(A + (B - A) * F)); };
    return qRgb(Mix(Lower->R, Upper->R), Mix(Lower->G, Upper->G), Mix(Lower->B, Upper->B));
}

}  // namespace

TView TView::Whole(QSize ImageSize) {
    // The set lies within [-2.5, 1.3] x [-1.3, 1.3], with a margin.
    const double Width = 4.2;
    const double Height = 2.8;
    return {QPointF(-0.6, 0.0), std::max(Width / ImageSize.width(), Height / ImageSize.height()),
            DefaultMaxIterations};
}

QPointF TView::PointAt(QPointF Pixel, QSize ImageSize) const {
    // Pixel centres; the imaginary axis points up.
    const QPointF FromCentre = Pixel + QPointF(0.5, 0.5) - QPointF(ImageSize.width(), ImageSize.height()) / 2;
    return {Center.x() + FromCentre.x() * PixelSize, Center.y() - FromCentre.y() * PixelSize};
}

TView TView::ZoomedAt(QPoint Pixel, QSize ImageSize, double Factor) const {
    return {PointAt(Pixel, ImageSize), PixelSize / Factor, MaxIterations};
}

QImage RenderTile(const TView& View, QSize ImageSize, QRect Tile) {
    QImage Pixels(Tile.size(), QImage::Format_RGB32);
    for (int Y = 0; Y < Tile.height(); ++Y) {
        auto* Line = reinterpret_cast<QRgb*>(Pixels.scanLine(Y));
        for (int X = 0; X < Tile.width(); ++X) {
            const QPointF C = View.PointAt(Tile.topLeft() + QPointF(X, Y), ImageSize);
            Line[X] = ColorOf(EscapeTime(C, View.MaxIterations));
        }
    }
    return Pixels;
}
