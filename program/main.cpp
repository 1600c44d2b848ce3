// Start-up: the display language, then one of the two modes. With arguments
// the tool runs an unattended batch without any display; without them it
// opens its operator window.
#include "cli/command_line.h"
#include "cli/command_line_run.h"
#include "cli/console_report.h"
#include "text/ui_text.h"
#ifdef QV_HAVE_QT
#include "app/qt/window_mode.h"
#endif

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    qv::useChinese = qv::chooseChineseFromLocale();
    const std::vector<std::string> arguments(argv, argv + argc);
    if (qv::asksForHelp(arguments)) {
        std::fputs(qv::usageText().c_str(), stdout);
        return qv::kExitSuccess;
    }
    if (arguments.size() > 1) {
        return qv::runCommandLine(arguments);
    }
#ifdef QV_HAVE_QT
    return qv::runWindowMode(argc, argv);
#else
    std::fputs(
        "quorvel_batch_download_tool: this build has no operator window; "
        "run it with options for an unattended batch.\n",
        stderr);
    std::fputs(qv::usageText().c_str(), stderr);
    return qv::kExitCannotStart;
#endif
}
