// The station's figures as a file a metrics scraper reads: counted from the
// records as they are written, put out on every upkeep tick and at the end.
#include "app/operator_window.h"

#include "image/checksums.h"
#include "platform/file_publish.h"
#include "platform/hex_text.h"

#include <cstdio>

namespace qv {

void OperatorWindow::useMetricsFile(const std::string& path) {
    metricsPath = path;
    metricsUnwritable = false;
}

void OperatorWindow::writeMetricsFile() {
    if (metricsPath.empty()) return;
    if (digestedImagePath != imagePathText_) {
        // Once per image taken, not on every tick.
        digestedImagePath = imagePathText_;
        imageSha256.clear();
        try {
            if (!imagePathText_.empty()) {
                const Sha256Digest digest = sha256OfFile(imagePathText_);
                imageSha256 = hexText(digest.data(), digest.size(), HexCase::Lower);
            }
        } catch (const std::exception&) {
            // An image gone since it was taken has no digest to show.
        }
    }
    MetricsScene scene;
    scene.station = metricsStationName(metricsPath, recordLabels);
    scene.host = stationHostName();
    scene.toolVersion = QV_VERSION;
    scene.imageSha256 = imageSha256;
    scene.labels = recordLabels;
    for (int row = 1; row <= rows.count(); ++row) scene.failuresInARow.push_back(stationFigures.failuresInARow(row));
    scene.phases = batch.channelPhases();

    const std::string failure = publishFile(metricsPath, metricsText(attemptTally, scene));
    if (failure.empty() == !metricsUnwritable) return;  // no change to tell
    metricsUnwritable = !failure.empty();
    const std::string text =
        metricsUnwritable ? "metrics: " + failure : "metrics: " + metricsPath + " is written again";
    logLine(text);
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace qv
