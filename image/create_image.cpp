/*
 * Maps a file name to the image object that will later load and serve it; the signed formats
 * ignore the series, while .bin and .hex split on it.
 */
#include "image/file_format.h"
#include "image/text_helpers.h"
#include "text/ui_text.h"

#include <stdexcept>

namespace qv {

std::unique_ptr<BaseFileFormatInterface> createImage(const std::string& path, int series) {
    const std::string e = fileExtension(path);
    const bool q7 = series == 0;
    if (equalsNoCase(e, "sig")) {
        return std::make_unique<FileFormatSig>(path);
    }
    if (equalsNoCase(e, "sigx")) {
        return std::make_unique<FileFormatSigx>(path);
    }
    if (equalsNoCase(e, "bin")) {
        // Only series 0 takes the Q7 classes; every other series value, negative ones included,
        // falls to Q8.
        if (q7) {
            return std::make_unique<FileFormatBinQ7>();
        }
        return std::make_unique<FileFormatBinQ8>(path);
    }
    if (equalsNoCase(e, "hex")) {
        if (q7) {
            return std::make_unique<FileFormatHexQ7>(path);
        }
        return std::make_unique<FileFormatHexQ8>(path);
    }
    if (equalsNoCase(e, "sigx_1")) {
        return std::make_unique<FileFormatSigx_1>(path);
    }
    throw std::runtime_error(uiText(25));
}

}  // namespace qv
