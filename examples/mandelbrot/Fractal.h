// The picture itself: which part of the complex plane a view shows, and the
// colours of one tile of it. Plain computation, safe on any thread; nothing
// here knows about the pool.
#pragma once

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>

// A view of the plane: the point at the image's centre and the width of one
// pixel, in plane units, for an image of a given size.
struct TView {
    QPointF Center;
    double PixelSize = 0;
    int MaxIterations = 0;

    // The whole set, fitted into an image of ImageSize.
    static TView Whole(QSize ImageSize);

    // The plane's point under Pixel (in image pixels, from the top left).
    QPointF PointAt(QPointF Pixel, QSize ImageSize) const;

    // This view magnified Factor times (2 zooms in, 0.5 out), centred on the
    // point under Pixel.
    TView ZoomedAt(QPoint Pixel, QSize ImageSize, double Factor) const;

    // How many times the view is magnified against Whole().
    double Magnification(QSize ImageSize) const { return Whole(ImageSize).PixelSize / PixelSize; }
};

// The pixels of the image rectangle Tile, of an image of ImageSize showing
// View.
QImage RenderTile(const TView& View, QSize ImageSize, QRect Tile);
