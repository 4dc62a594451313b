#ifndef ORVANEL_BENCH_PHOTO_LIKE_H
#define ORVANEL_BENCH_PHOTO_LIKE_H

// A synthetic stand-in for a camera photograph, of any size, for the
// benchmark and for the engines' differential tests.
//
// What matters for the removal's running time is what a photo has and a
// clean rendering lacks: sensor noise on every pixel (so neighbouring sums
// differ almost everywhere), 8-bit quantisation, glossy objects with white
// highlights that clip at 255, textured and coloured matte surfaces, soft
// shading, and shadows dark enough to fall under the dark limit. The scene
// is laid out in coordinates relative to the image size, so a larger image
// shows the same scene at a higher resolution, as a higher-resolution
// camera would.
//
// Deterministic: integer hashing only, no library random generator; the
// same image on every platform for the same size and seed.

#include <cmath>
#include <cstdint>

#include "zGlobal.h"

namespace orvanel_bench {

inline std::uint32_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::uint32_t h = a * 374761393u + b * 668265263u + c * 2246822519u + 0x9E3779B9u;
    h = (h ^ (h >> 15)) * 2246822519u;
    h = (h ^ (h >> 13)) * 3266489917u;
    h ^= h >> 16;
    return h;
}

// Uniform in [0, 1).
inline double unit(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return static_cast<double>(hash3(a, b, c) >> 8) / 16777216.0;
}

// Smooth value noise on a lattice of `cell` pixels.
inline double valueNoise(double x, double y, double cell, std::uint32_t salt) {
    double fx = x / cell, fy = y / cell;
    double ix = std::floor(fx), iy = std::floor(fy);
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3.0 - 2.0 * tx);
    ty = ty * ty * (3.0 - 2.0 * ty);
    auto at = [&](double gx, double gy) {
        return unit(static_cast<std::uint32_t>(static_cast<std::int64_t>(gx)),
                    static_cast<std::uint32_t>(static_cast<std::int64_t>(gy)), salt);
    };
    double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
    return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
}

struct Colour {
    double r, g, b;
};

// Fills `g` (allocated here, `rows` by `cols`) with the photo-like scene.
inline void makePhotoLike(zGrid& g, int rows, int cols, std::uint32_t seed = 1) {
    g.zAllocate(rows, cols);
    const double size = std::sqrt(static_cast<double>(rows) * cols);  // scene scale in pixels

    // Matte panels of the background: a grid of coloured regions.
    static const Colour panels[6] = {{0.85, 0.45, 0.20}, {0.25, 0.55, 0.70}, {0.60, 0.25, 0.55},
                                     {0.55, 0.65, 0.30}, {0.75, 0.70, 0.55}, {0.35, 0.30, 0.75}};
    // Glossy balls: centre and radius relative to the scene scale.
    struct Ball {
        double cx, cy, r;
        Colour albedo;
        double gloss, shininess;
    };
    const int ballCount = 9;
    Ball balls[ballCount];
    for (int i = 0; i < ballCount; ++i) {
        Ball& b = balls[i];
        b.cx = (0.08 + 0.84 * unit(seed, i, 11)) * cols;
        b.cy = (0.10 + 0.80 * unit(seed, i, 12)) * rows;
        b.r = (0.05 + 0.10 * unit(seed, i, 13)) * size;
        b.albedo = panels[(i * 5 + seed) % 6];
        b.gloss = 0.5 + 0.8 * unit(seed, i, 14);
        b.shininess = 20.0 + 80.0 * unit(seed, i, 15);
    }
    const double lx = -0.45, ly = -0.55, lz = 0.7;  // light direction (normalised below)
    const double ln = std::sqrt(lx * lx + ly * ly + lz * lz);
    const double Lx = lx / ln, Ly = ly / ln, Lz = lz / ln;
    double hx = Lx, hy = Ly, hz = Lz + 1.0;  // half vector towards a viewer on +z
    const double hn = std::sqrt(hx * hx + hy * hy + hz * hz);
    hx /= hn, hy /= hn, hz /= hn;

    for (int y = 0; y < rows; ++y) {
        zPixelRec* row = g.zRow(y);
        for (int x = 0; x < cols; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // Background panel, with a brightness texture at two scales and
            // a lighting falloff across the picture.
            int tx = static_cast<int>(px / cols * 4.0), ty = static_cast<int>(py / rows * 3.0);
            Colour a = panels[(tx + 2 * ty + seed) % 6];
            double tex = 0.75 + 0.15 * valueNoise(px, py, size * 0.02, seed + 1) +
                         0.10 * valueNoise(px, py, size * 0.004 + 1.0, seed + 2);
            double falloff = 0.55 + 0.45 * (1.0 - 0.6 * px / cols) * (1.0 - 0.4 * py / rows);
            double level = 200.0 * falloff * tex;
            Colour c = {level * a.r, level * a.g, level * a.b};
            double highlight = 0.0;
            // A soft shadow band where the light is blocked.
            double shadow = valueNoise(px, py, size * 0.12, seed + 3);
            if (shadow > 0.68) {
                double k = 1.0 - 0.94 * std::fmin((shadow - 0.68) / 0.14, 1.0);
                c = {c.r * k, c.g * k, c.b * k};
            }
            for (int i = ballCount - 1; i >= 0; --i) {
                const Ball& b = balls[i];
                double dx = (px - b.cx) / b.r, dy = (py - b.cy) / b.r;
                double d2 = dx * dx + dy * dy;
                if (d2 >= 1.0) continue;
                double nz = std::sqrt(1.0 - d2);
                double lambert = dx * Lx + dy * Ly + nz * Lz;
                if (lambert < 0.0) lambert = 0.0;
                double lev = 210.0 * (0.12 + 0.88 * lambert) * (0.94 + 0.06 * valueNoise(px, py, size * 0.01, i));
                c = {lev * b.albedo.r, lev * b.albedo.g, lev * b.albedo.b};
                double nh = dx * hx + dy * hy + nz * hz;
                highlight = nh > 0.0 ? b.gloss * 230.0 * std::pow(nh, b.shininess) : 0.0;
                break;
            }
            // Sensor noise: independent per channel, roughly triangular,
            // about two levels either way; then 8-bit quantisation and
            // clipping, as a camera delivers it.
            double out[3] = {c.r + highlight, c.g + highlight, c.b + highlight};
            for (int k = 0; k < 3; ++k) {
                double n = unit(x, y, seed * 8u + k) + unit(x, y, seed * 8u + k + 4) - 1.0;
                double v = std::floor(out[k] + 2.5 * n + 0.5);
                if (v < 0.0) v = 0.0;
                if (v > 255.0) v = 255.0;
                out[k] = v;
            }
            row[x].r = static_cast<float>(out[0]);
            row[x].g = static_cast<float>(out[1]);
            row[x].b = static_cast<float>(out[2]);
        }
    }
}

}  // namespace orvanel_bench

#endif
