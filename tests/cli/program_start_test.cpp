// The program as a shell starts it: asked for help, or started without
// arguments where there is no display for its window.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace qv {
namespace {

struct Started {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a copy of the program in a directory of its own with `arguments`,
// the environment less any display, plus `extraEnvironment`.
Started startProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
    test::TempDir dir;
    const std::string program = dir.file("quorvel_batch_download_tool");
    std::filesystem::copy_file(std::string(QV_BIN_DIR) + "/quorvel_batch_download_tool", program);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        bool display = false;
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="})
            display = display || entry.rfind(name, 0) == 0;
        if (!display) environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    Started started;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) {
            started.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    started.out = test::readFile(dir.file("out"));
    started.err = test::readFile(dir.file("err"));
    return started;
}

TEST(ProgramStart, HelpPrintsTheUsageAndSucceeds) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-port", "COM3", "-h"}}) {
        const Started started = startProgram(arguments, {});
        EXPECT_EQ(started.status, 0) << arguments.back() << "\n" << started.err;
        EXPECT_EQ(started.out.rfind("usage: ", 0), 0u) << started.out;
        EXPECT_NE(started.out.find("-timeout"), std::string::npos) << started.out;
        EXPECT_EQ(started.err, "");
    }
}

// Without a display the window cannot open: one line says so and how to run
// the command line, and the program ends with status 2 instead of aborting.
TEST(ProgramStart, NoDisplayEndsWithALineAndStatusTwo) {
    const Started started = startProgram({}, {});
    EXPECT_EQ(started.status, 2) << started.err;
    EXPECT_NE(started.err.find("-port"), std::string::npos) << started.err;
    EXPECT_NE(started.err.find("-f"), std::string::npos) << started.err;
    EXPECT_EQ(started.out, "");

    // A display named but not there ends the same way.
    const Started unreachable = startProgram({}, {"DISPLAY=:97"});
    EXPECT_EQ(unreachable.status, 2) << unreachable.err;
    EXPECT_NE(unreachable.err.find("-port"), std::string::npos) << unreachable.err;
}

}  // namespace
}  // namespace qv
