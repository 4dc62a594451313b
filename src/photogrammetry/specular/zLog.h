#ifndef ORVANEL_ZLOG_H
#define ORVANEL_ZLOG_H

// Single-precision natural logarithm used by every engine of the removal.
float zLog(float x);

#endif
