// Renders the operator window to a PNG file without a display: five
// simulated chips on pseudo-terminals, a batch started with the Start button,
// and the picture taken when one chip has failed part-way while the other
// four are still being downloaded.
//
//   quorvel_window_screenshot window.png
#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/message_box.h"
#include "app/qt/operator_dialog.h"
#include "app/qt/program_icon.h"
#include "platform/files.h"
#include "platform/message_loop.h"
#include "sim/chip_sim.h"
#include "text/ui_text.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr int kChips = 5;
// This is the zero-based index, in addChip order, of the one chip given a fault: status 1 at data
// step kFailingPacket.
constexpr int kFailingChip = 3;
constexpr int kFailingPacket = 40;
constexpr std::size_t kImageBytes = 96 * 1024;
// When this runs out the application quits without a picture, and run returns 1.
constexpr int kGiveUpMs = 60'000;
// The 16 px icon sits centred in this height, at (30 - 16) / 2 = 7 px from the top.
constexpr int kTitleBarPx = 30;

// Where the window would have its title bar, a plain one with the caption,
// so the picture shows the window's title too.
QPixmap withTitleBar(const QPixmap& client, const QString& caption) {
    // The client is framed by a 1 px grey border on the left, right and bottom; the title bar
    // takes the top. A 600x400 client gives 602x431.
    QPixmap framed(client.width() + 2, client.height() + kTitleBarPx + 1);
    framed.fill(QColor(120, 120, 120));
    QPainter painter(&framed);
    painter.fillRect(1, 1, client.width(), kTitleBarPx - 1, QColor(245, 245, 245));
    painter.drawPixmap(8, (kTitleBarPx - 16) / 2, qv::programIcon().pixmap(16, 16));
    painter.setPen(Qt::black);
    painter.drawText(QRect(30, 0, client.width() - 30, kTitleBarPx), Qt::AlignVCenter | Qt::AlignLeft, caption);
    painter.drawText(QRect(0, 0, client.width() - 10, kTitleBarPx), Qt::AlignVCenter | Qt::AlignRight,
                     QStringLiteral("–   ✕"));
    painter.drawPixmap(1, kTitleBarPx, client);
    return framed;
}

// The window, taking its picture as soon as a row turns red.
class ScreenshotDialog : public qv::OperatorDialog {
public:
    explicit ScreenshotDialog(std::function<void()> onFailure) : onFailure_(std::move(onFailure)) {}
    void setProgressColor(int row, qv::RowColor color) override {
        OperatorDialog::setProgressColor(row, color);
        if (color == qv::kFailColor && onFailure_) {
            // After the handler has finished with the row.
            QTimer::singleShot(0, this, onFailure_);
            onFailure_ = nullptr;
        }
    }

private:
    std::function<void()> onFailure_;
};

std::string makeProgramDirectory() {
    // mkdtemp rewrites the XXXXXX in place, hence data(). The trailing slash lets callers append
    // file names directly.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv_screenshot_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    return pattern + "/";
}

std::string writeImage(const std::string& dir) {
    const std::string path = dir + "firmware.bin";
    std::ofstream out(path, std::ios::binary);
    // The fixed seed gives the same image bytes on every run.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kImageBytes; ++i) {
        out.put(static_cast<char>(random() & 0xFF));
    }
    return path;
}

void writeConfig(const std::string& dir, const std::string& image) {
    std::ofstream out(dir + "QVZurazUvirer.ini");
    // The config names the image in filePath with allowChooseFile=1, and sets the batch size to
    // kChips so every simulated chip gets a row.
    out << "[MainConfig Setting]\n"
        << "filePath=" << image << "\n"
        << "batchSize=" << kChips << "\n"
        << "timeOutMs=5000\nallowChooseFile=1\nsignAppFileName=\ndownloadsGapTimeSecond=1\n"
        << "jitterBuffer=0\nbaud_is_2m=0\ndebug=0\nsuccessCount=0\ntotalCount=0\nenableCOM=\n";
}

int run(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qv::useChinese = qv::chooseChineseFromLocale();

    const std::string dir = makeProgramDirectory();
    qv::setProgramDirectory(dir);
    writeConfig(dir, writeImage(dir));

    qv::sim::SimOptions options;
    options.programDir = dir;
    options.keepData = false;
    qv::sim::ChipSim chips(options);
    for (int i = 0; i < kChips; ++i) {
        qv::sim::ChipConfig chip;
        chip.usb = qv::sim::UsbIdentity::UartAdapter;
        chip.baud = 921'600;
        if (i == kFailingChip) {
            qv::sim::Fault fault;
            fault.at = {qv::sim::FaultStep::Data, kFailingPacket};
            fault.status = 1;
            chip.faults.push_back(fault);
        }
        chips.addChip(chip);
    }
    chips.start();

    // Only the program name is passed to Qt, so the output path stays out of Qt's argument
    // handling.
    int argcQt = 1;
    QApplication application(argcQt, argv);
    // Message boxes are printed to standard error instead of opened.
    qv::setMessageBoxFunction(
        [](QWidget*, const std::string& text) { std::fprintf(stderr, "message box: %s\n", text.c_str()); });
    qv::MessageLoop loop;
    bool saved = false;
    std::unique_ptr<ScreenshotDialog> dialog;
    // The lambda captures dialog by reference; it only runs from a timer after exec has started,
    // by which time dialog is assigned.
    dialog = std::make_unique<ScreenshotDialog>([&] {
        const QPixmap picture = withTitleBar(dialog->grab(), dialog->windowTitle());
        saved = picture.save(output, "PNG");
        application.quit();
    });
    qv::OperatorWindow window(loop, *dialog);
    dialog->attach(&window);
    qv::QtLoopDriver driver(loop);

    window.initWindowMode();
    dialog->show();
    // The click is queued so it happens once exec is running. It relies on the Start control being
    // a QPushButton.
    QTimer::singleShot(0, [&] { qobject_cast<QPushButton*>(dialog->control(qv::kStartStopButton))->click(); });
    QTimer::singleShot(kGiveUpMs, &application, &QApplication::quit);
    application.exec();

    // Teardown runs whether or not a picture was taken, and the temporary directory is removed in
    // both cases.
    window.closePortsAndDropMessages();
    chips.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // saved stays false when the timeout fired first or when the PNG could not be written.
    if (!saved) {
        std::fprintf(stderr, "no picture taken: the batch did not reach a failure in time\n");
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Exceptions from run, such as a failed mkdtemp, end as one line on standard error and
        // status 1.
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
