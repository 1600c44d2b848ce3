// One QApplication for the whole test program, on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        application_ = new QApplication(argc_, argv_);
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    int argc_ = 1;
    char name_[16] = "test_app_qt";
    // QApplication keeps argc by reference and argv as given, so both live in members that outlast
    // it.
    char* argv_[2] = {name_, nullptr};
    QApplication* application_ = nullptr;
};

// Registered during static initialisation, before any test runs; gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
