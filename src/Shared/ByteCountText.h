#pragma once

#include <QString>

// A byte count as the file manager shows it: decimal units ("512 字节", "234 KB", "1.2 MB",
// "3.45 GB"), trailing zero decimals dropped.
QString byteCountText(qint64 bytes);
