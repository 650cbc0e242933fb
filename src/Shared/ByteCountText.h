#pragma once

#include <QString>

// A byte count as file sizes are shown: decimal units in the Chinese locale ("0 字节", "4.8 kB",
// "1.5 MB").
QString byteCountText(qint64 bytes);
