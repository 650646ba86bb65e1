// TiffInput: reads the first image of a bitonal TIFF file into a ComponentImage through libtiff.
#pragma once

#include "GSmartPointer.h"

class ByteStream;
class ComponentImage;
struct EncoderOptions;

// True when the stream starts with a TIFF byte-order mark ("II" or "MM"); a shorter stream
// is no TIFF. Leaves the stream at offset 0 (the stream's seek errors pass on).
[[nodiscard]] bool looks_like_tiff(ByteStream& stream);

// Resets `image` to the page size and fills it with the page's black runs, the first
// scanline being the top row. Unless options.dpi_given, options.dpi becomes the mean of the
// file's X and Y resolution when both are present; differing resolutions print the warning
// "quillo: X- and Y-resolution do not match". All input goes through `stream`, which stays
// open. Raises "Tiff file is corrupted (TIFFClientOpen)" (no readable TIFF),
// "Tiff image is not bitonal", "Tiff image size is not defined",
// "Tiff file is corrupted (TIFFReadScanline)", and the page size errors of
// ComponentImage::reset (wider than 32767 or taller than 65535 pixels), the last before any
// scanline is read.
void load_tiff(ComponentImage& image, const GSmartPointer<ByteStream>& stream,
               EncoderOptions& options);
