#ifndef ORVANEL_ZALLDARK_H
#define ORVANEL_ZALLDARK_H

#include "pixel.h"
#include "zGlobal.h"

// True when every pixel of `src` is marked Dark, as every engine's first
// stage marks the pixels whose three components all lie below its dark
// limit. Asked of a removal's source grid after the removal (or after
// zSpecularFreeImage): the result is then the input itself, nothing having
// been changed. The front ends warn about it, since its usual cause is an
// image on a 0-1 scale handed to a removal that works on 0-255.
inline bool zAllDark(const zGrid& src) {
    const zPixelRec* p = src.zGetDataPointer();
    const long long n = static_cast<long long>(src.zGetMaxY()) * static_cast<long long>(src.zGetMaxX());
    for (long long i = 0; i < n; ++i)
        if (p[i].label != static_cast<float>(Dark)) return false;
    return n > 0;
}

#endif
