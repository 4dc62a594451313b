// Renders the bundled sample scene and its ground truth:
//
//   orvanel-make-sample SCENE.png DIFFUSE.png
//
// A textured, matte back wall with two spheres and an upright cylinder in
// front of it, lit by one white directional light. Every surface reflects
// a Lambertian (matte, coloured) part; the objects add white Blinn-Phong
// highlights. DIFFUSE.png is the scene with the highlight term left out,
// which is exactly what highlight removal should recover.
//
// Deterministic: no clock, no library random generator, the same numbers
// on every run.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "file_io.h"
#include "image.h"

namespace {

const int kWidth = 320;
const int kHeight = 240;
const int kSamples = 3;  // supersampling per axis, for smooth edges

struct Vec {
    double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec normalise(Vec a) { return (1.0 / std::sqrt(dot(a, a))) * a; }

// Light from the upper left, in front; the viewer looks down -z from far
// away (an orthographic camera), so the view direction is +z everywhere.
const Vec kLight = normalise({-0.45, -0.55, 0.7});
const Vec kView = {0.0, 0.0, 1.0};
const Vec kHalf = normalise(kLight + kView);
const double kLightLevel = 190.0;  // diffuse level of a white surface facing the light
const double kAmbient = 0.18;      // keeps shadowed parts out of the dark range

// A small integer hash for texture noise, the same on every platform.
double noise(int x, int y, int salt) {
    unsigned h = static_cast<unsigned>(x) * 374761393u + static_cast<unsigned>(y) * 668265263u +
                 static_cast<unsigned>(salt) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return static_cast<double>(h & 0xFFFF) / 65535.0;
}

struct Shade {
    Vec albedo;
    Vec normal;
    double gloss;      // strength of the white highlight (0: matte)
    double shininess;  // Blinn-Phong exponent
};

// The back wall: tiles of three saturated colours, no two alike side by
// side, each with a fine grain and a woven pattern of its own. Texture
// changes brightness, never hue; neighbouring tiles differ in hue by more
// than the removal's discontinuity limits, as distinct materials do. (Pale,
// nearly grey tiles would be a poor sample: white light reflected in a
// highlight and a greyish material look alike to a colour-based method.)
// The wall's normal leans a little so that its shading varies.
Shade wall(double px, double py) {
    static const Vec tiles[3] = {{0.92, 0.42, 0.14}, {0.14, 0.59, 0.66}, {0.54, 0.19, 0.73}};
    int tx = static_cast<int>(std::floor(px / 40.0));
    int ty = static_cast<int>(std::floor(py / 40.0));
    Vec a = tiles[((tx + 2 * ty) % 3 + 3) % 3];
    double grain = 0.9 + 0.1 * noise(static_cast<int>(px), static_cast<int>(py), 1);
    double weave = 0.92 + 0.08 * std::sin((px + py) * 0.8) * std::sin((px - py) * 0.35);
    Vec n = normalise({0.15 - px / kWidth * 0.3, 0.1 - py / kHeight * 0.2, 1.0});
    return {grain * weave * a, n, 0.0, 1.0};
}

struct Sphere {
    double cx, cy, r;
};

// Returns true and the surface at (px, py) when the sphere covers it.
bool sphereNormal(const Sphere& s, double px, double py, Vec& n) {
    double dx = (px - s.cx) / s.r, dy = (py - s.cy) / s.r;
    double d2 = dx * dx + dy * dy;
    if (d2 >= 1.0) return false;
    n = {dx, dy, std::sqrt(1.0 - d2)};
    return true;
}

const Sphere kRed = {92.0, 140.0, 62.0};
const Sphere kStriped = {214.0, 84.0, 50.0};

// The upright cylinder: its axis runs down the picture at x = kCylX.
const double kCylX = 262.0, kCylR = 34.0, kCylTop = 136.0, kCylBottom = 226.0;

// What the ray through (px, py) meets first, nearest the viewer first.
Shade surfaceAt(double px, double py) {
    Vec n;
    if (sphereNormal(kRed, px, py, n)) return {{0.82, 0.16, 0.12}, n, 0.45, 48.0};
    if (sphereNormal(kStriped, px, py, n)) {
        // Bands of latitude in two colours.
        int band = static_cast<int>(std::floor((std::asin(n.y) + 1.6) / 0.28));
        Vec a = band % 2 == 0 ? Vec{0.18, 0.66, 0.30} : Vec{0.16, 0.34, 0.78};
        return {a, n, 0.45, 70.0};
    }
    double dx = (px - kCylX) / kCylR;
    if (std::fabs(dx) < 1.0 && py >= kCylTop && py <= kCylBottom) {
        Vec cn = {dx, 0.0, std::sqrt(1.0 - dx * dx)};
        // A faint weave on the cylinder.
        double weave = 0.9 + 0.1 * std::sin(py * 0.9) * std::sin(dx * 9.0);
        return {weave * Vec{0.80, 0.62, 0.14}, cn, 0.45, 28.0};
    }
    return wall(px, py);
}

struct Radiance {
    Vec diffuse;
    double highlight;  // the same white amount on all three components
};

Radiance shade(const Shade& s) {
    double lambert = dot(s.normal, kLight);
    if (lambert < 0.0) lambert = 0.0;
    double level = kLightLevel * (kAmbient + (1.0 - kAmbient) * lambert);
    Radiance out{level * s.albedo, 0.0};
    if (s.gloss > 0.0 && lambert > 0.0) {
        double nh = dot(s.normal, kHalf);
        if (nh > 0.0) out.highlight = s.gloss * kLightLevel * std::pow(nh, s.shininess);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvanel-make-sample SCENE.png DIFFUSE.png\n");
        return 2;
    }
    using namespace orvanel;
    try {
        Image scene, diffuse;
        allocateImage(scene, kWidth, kHeight, false, Depth::U8);
        allocateImage(diffuse, kWidth, kHeight, false, Depth::U8);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                Vec d = {0, 0, 0};
                double h = 0.0;
                for (int sy = 0; sy < kSamples; ++sy)
                    for (int sx = 0; sx < kSamples; ++sx) {
                        double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
                        Radiance r = shade(surfaceAt(px, py));
                        d = d + r.diffuse;
                        h += r.highlight;
                    }
                const double k = 1.0 / (kSamples * kSamples);
                const double comps[3] = {k * d.x, k * d.y, k * d.z};
                const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
                for (int c = 0; c < 3; ++c) {
                    // Both images are quantised the same way; a saturated
                    // highlight is clipped in the scene as a camera would.
                    diffuse.rgb[i + c] = static_cast<float>(toByte(static_cast<float>(comps[c])));
                    scene.rgb[i + c] = static_cast<float>(toByte(static_cast<float>(comps[c] + k * h)));
                }
            }
        OutputSet out;
        out.stage(argv[1], encodePng(scene, Depth::U8));
        out.stage(argv[2], encodePng(diffuse, Depth::U8));
        out.commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvanel-make-sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
