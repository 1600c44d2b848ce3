#include "ui/restore_row_ports.h"

#include "log/download_log.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace qv {

namespace {

bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool rowHasPort(const AssignedPorts& assigned, int row) {
    return std::any_of(assigned.begin(), assigned.end(), [row](const auto& pair) { return pair.second == row; });
}

}  // namespace

int portIndexInList(const std::string& name, const PortNameSet& ports) {
    int index = 0;
    for (const std::string& port : ports) {
        if (equalNoCase(port, name)) {
            return index;
        }
        ++index;
    }
    return -1;
}

bool isPortAssigned(const AssignedPorts& assigned, const std::string& name) {
    return std::any_of(assigned.begin(), assigned.end(), [&](const auto& pair) { return pair.first == name; });
}

std::vector<std::string> splitEnableCom(const std::string& enableCom) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : enableCom) {
        if (c == '|') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) {
        pieces.push_back(piece);
    }
    return pieces;
}

void restoreRowPorts(ChannelRows& rows, int count, const PortNameSet& ports, const std::string& enableCom,
                     AssignedPorts& assigned) {
    const std::vector<std::string> pieces = splitEnableCom(enableCom);
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
        const std::string& piece = pieces[static_cast<std::size_t>(i)];
        if (piece == "-") {
            continue;
        }
        if (equalNoCase(piece, kUsbChoice)) {
            // The operator's "USB" is kept: it binds no port, so it is not
            // recorded as assigned, and no port is given to the row below.
            if (i < count && rows.isRow(i)) {
                rows.fillPortBox(i, ports);
                rows.selectPortItem(i, 0);
            }
            continue;
        }
        const int k = portIndexInList(piece, ports);
        if (k < 0) {
            continue;  // not present now
        }
        if (i >= count || !rows.isRow(i)) {
            // Remembered from a run with more rows: that row is gone, and the
            // port is free for the rows there are.
            logRaw("enableCOM: no row %d for %s\n", i, piece.c_str());
            continue;
        }
        rows.fillPortBox(i, ports);
        rows.selectPortItem(i, k + 1);
        // The name as listed, not as remembered: a hand-edited "com3" must
        // still count as COM3 being taken.
        assigned.emplace_back(*std::next(ports.begin(), k), i);
    }

    const int filled = std::min(count, static_cast<int>(ports.size()));
    for (int r = 0; r < filled; ++r) {
        if (rowHasPort(assigned, r) || rows.choosesUsb(r)) {
            continue;
        }
        rows.fillPortBox(r, ports);
        int item = 1;
        for (const std::string& name : ports) {
            if (!isPortAssigned(assigned, name)) {
                rows.selectPortItem(r, item);
                assigned.emplace_back(name, r);
                break;
            }
            ++item;
        }
    }
}

}  // namespace qv
