/*
 * Turns the window's "label|patterns" image filter into a Qt name filter and opens the open-file
 * dialog with it, unless a chooser set through setImageFileChooser answers instead. That chooser
 * lives in one function-local static, shared by chooseImageFile and setImageFileChooser.
 */
#include "ui/qt/image_file_dialog.h"

#include <QFileDialog>

#include <cctype>
#include <vector>

namespace qv {

namespace {

ImageFileChooser& installedChooser() {
    // The static is created on first use, so it exists before any caller reads or replaces it.
    static ImageFileChooser chooser;
    return chooser;
}

std::vector<std::string> split(const std::string& text, char separator) {
    // Empty pieces are kept, including a trailing one: "a||" gives "a", "", "".
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == separator) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}

// "*.hex" -> "*.[hH][eE][xX]"; characters without case stay as they are.
std::string anyCasePattern(const std::string& pattern) {
    if (pattern == "*.*") {
        return "*";
    }
    std::string out;
    for (char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        // Example: "*.sigx_1" becomes "*.[sS][iI][gG][xX]_1"; the '_' and the digit stay as they
        // are.
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> showOpenFileDialog(QWidget* owner) {
    const QString filter = QString::fromStdString(qtNameFilter(kImageFileFilter));
    // Only the labels are shown; the any-case patterns would only confuse.
    const QString chosen =
        QFileDialog::getOpenFileName(owner, QString(), QString(), filter, nullptr, QFileDialog::HideNameFilterDetails);
    // A cancelled dialog returns an empty string, which is turned into no result.
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen.toStdString();
}

}  // namespace

std::string qtNameFilter(const std::string& labelPatternFilter) {
    const std::vector<std::string> pieces = split(labelPatternFilter, '|');
    std::string out;
    // Pieces are taken in label/patterns pairs. For kImageFileFilter the pieces are two pairs
    // followed by "" and "", so the empty label at index 4 ends the loop. The trailing ';' in each
    // pattern list gives an empty pattern, which is skipped. The result is "program Files(...)
    // (*.[hH][eE][xX] ...);;All Files(*.*) (*)".
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string& label = pieces[i];
        if (label.empty()) {
            break;  // the "||" that ends the filter
        }
        std::string patterns;
        for (const std::string& pattern : split(pieces[i + 1], ';')) {
            if (pattern.empty()) {
                continue;
            }
            if (!patterns.empty()) {
                patterns += ' ';
            }
            patterns += anyCasePattern(pattern);
        }
        if (!out.empty()) {
            out += ";;";
        }
        out += label + " (" + patterns + ")";
    }
    return out;
}

std::optional<std::string> chooseImageFile(QWidget* owner) {
    const ImageFileChooser& chooser = installedChooser();
    return chooser ? chooser(owner) : showOpenFileDialog(owner);
}

ImageFileChooser setImageFileChooser(ImageFileChooser chooser) {
    // The old chooser is moved out before the new one is stored, so it can be returned. Storing an
    // empty function makes chooseImageFile fall back to the dialog.
    ImageFileChooser previous = std::move(installedChooser());
    installedChooser() = std::move(chooser);
    return previous;
}

}  // namespace qv
